// Read-only files built into the executable, addressed by slash-separated paths ("web/icon.png").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace vesk {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// Generated at build time from web/ (one table per program).
const std::vector<EmbeddedFile>& embeddedFiles();

class AssetTree {
 public:
  AssetTree() = default;
  explicit AssetTree(const std::vector<EmbeddedFile>& files);

  std::optional<std::string_view> read(std::string_view path) const;
  bool isDir(std::string_view path) const;
  // The files below a folder, with paths relative to it. Fails with a text when the folder
  // holds no file.
  Result<AssetTree> sub(std::string_view folder) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace vesk
