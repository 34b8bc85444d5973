#include "cmd/client/desktop/webview2_choice.h"

#include <charconv>

namespace vesk::client {

namespace {

std::string_view lastComponent(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view withoutTrailingSeparators(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  return path;
}

// A version folder worth loading from: a version name, not too old, its library present.
std::optional<RuntimeVersion> usable(const std::string& folder, const RuntimeProbe& probe) {
  auto version = parseRuntimeVersion(lastComponent(withoutTrailingSeparators(folder)));
  if (!version || *version < kOldestRuntime) return std::nullopt;
  if (!probe.isFile(runtimeLibraryIn(folder))) return std::nullopt;
  return version;
}

}  // namespace

std::optional<RuntimeVersion> parseRuntimeVersion(std::string_view text) {
  RuntimeVersion v{};
  for (size_t i = 0; i < v.size(); ++i) {
    size_t dot = text.find('.');
    bool last = i + 1 == v.size();
    if ((dot == std::string_view::npos) != last) return std::nullopt;
    std::string_view part = last ? text : text.substr(0, dot);
    if (part.empty() || part.size() > 9) return std::nullopt;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), v[i]);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (!last) text.remove_prefix(dot + 1);
  }
  return v;
}

std::string runtimeLibraryIn(const std::string& versionFolder) {
  return std::string(withoutTrailingSeparators(versionFolder)) + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

std::string chooseRuntime(const RuntimeSources& sources, const RuntimeProbe& probe) {
  // The registration names the version the updater finished installing, which may be older than
  // a folder an update is still filling.
  for (const std::string& folder : sources.registered)
    if (!folder.empty() && usable(folder, probe)) return runtimeLibraryIn(folder);
  for (const std::string& root : sources.roots) {
    std::string best;
    RuntimeVersion bestVersion{};
    for (const std::string& name : probe.subfolders(root)) {
      std::string folder = std::string(withoutTrailingSeparators(root)) + "\\" + name;
      auto version = usable(folder, probe);
      if (version && (best.empty() || *version > bestVersion)) {
        best = runtimeLibraryIn(folder);
        bestVersion = *version;
      }
    }
    if (!best.empty()) return best;
  }
  return {};
}

}  // namespace vesk::client
