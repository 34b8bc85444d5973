#include "shell/assets.h"

namespace vesk {

AssetTree::AssetTree(const std::vector<EmbeddedFile>& files) {
  for (const auto& f : files) files_.emplace(std::string(f.path), f.data);
}

std::optional<std::string_view> AssetTree::read(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool AssetTree::isDir(std::string_view path) const {
  if (path.empty() || path == ".") return !files_.empty();
  std::string prefix(path);
  if (prefix.back() != '/') prefix.push_back('/');
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

Result<AssetTree> AssetTree::sub(std::string_view folder) const {
  std::string prefix(folder);
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  AssetTree out;
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.files_.emplace(it->first.substr(prefix.size()), it->second);
  }
  if (out.files_.empty()) return failure("sub " + std::string(folder) + ": file does not exist");
  return out;
}

}  // namespace vesk
