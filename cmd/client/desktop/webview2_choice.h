// Which installed WebView2 runtime the Windows window loads, decided apart from the system so that
// the rule can be tried anywhere: the version folder named by the runtime's registration first
// (machine-wide, then per-user), else the newest version folder under the fixed install folders;
// never one older than the interfaces the window calls, and never one whose library is missing
// (an update that is half installed).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::client {

// "major.minor.build.patch", as the runtime names its version folders.
using RuntimeVersion = std::array<std::uint32_t, 4>;

// Exactly four dot-separated decimal numbers; nothing for any other name.
std::optional<RuntimeVersion> parseRuntimeVersion(std::string_view text);

// The oldest runtime with everything the window calls without asking first: the environment,
// the controller (bounds, focus, visibility, the parent's moves), the settings for the context
// menu and developer tools, and navigation. Microsoft's first generally available SDK
// (1.0.622.22) holds all of them and needs runtime 86.0.616.0; the suspend and memory-target
// interfaces of later runtimes are asked for, and done without when missing.
inline constexpr RuntimeVersion kOldestRuntime{86, 0, 616, 0};

// Where runtimes may be, in the order they are preferred.
struct RuntimeSources {
  std::vector<std::string> registered;  // version folders the registration names
  std::vector<std::string> roots;       // folders that hold version folders
};

// What the choice reads of the machine.
struct RuntimeProbe {
  std::function<std::vector<std::string>(const std::string& folder)> subfolders;  // names only
  std::function<bool(const std::string& path)> isFile;
};

// The runtime library inside a version folder.
std::string runtimeLibraryIn(const std::string& versionFolder);

// The library of the runtime to load; "" when no usable runtime is installed.
std::string chooseRuntime(const RuntimeSources& sources, const RuntimeProbe& probe);

}  // namespace vesk::client
