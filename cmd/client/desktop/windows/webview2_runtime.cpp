#include "cmd/client/desktop/windows/webview2_runtime.h"

#include <windows.h>

#include <vector>

#include "cmd/client/desktop/webview2_choice.h"
#include "shell/os/paths.h"
#include "shell/utf16.h"

namespace vesk::client {

namespace {

// The runtime's registration, keyed by its product id.
constexpr const wchar_t* kClientStateKey =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kFolderValue = L"EBWebView";

const char* const kInstallFolders[] = {
    "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application",
    "C:\\Program Files\\Microsoft\\EdgeWebView\\Application",
};

// The version folder that the registration under `root` names, "" when there is none.
std::string registeredFolder(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, kClientStateKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return {};
  std::wstring folder;
  DWORD bytes = 0;
  // The value may grow between the two calls; a second miss gives up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (RegGetValueW(key, nullptr, kFolderValue, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) break;
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    LSTATUS status = RegGetValueW(key, nullptr, kFolderValue, RRF_RT_REG_SZ, nullptr, buf.data(), &size);
    if (status == ERROR_SUCCESS) {
      folder.assign(buf.data());
      break;
    }
    if (status != ERROR_MORE_DATA) break;
  }
  RegCloseKey(key);
  // A relative folder would be looked for from wherever the client happens to stand.
  std::string path = toUTF8(folder);
  return os::isAbsolutePath(path) ? path : std::string();
}

std::vector<std::string> subfolders(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((toUTF16(folder) + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) names.push_back(toUTF8(found.cFileName));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

}  // namespace

std::string findWebView2Runtime() {
  RuntimeSources sources;
  sources.registered = {registeredFolder(HKEY_LOCAL_MACHINE), registeredFolder(HKEY_CURRENT_USER)};
  sources.roots.assign(std::begin(kInstallFolders), std::end(kInstallFolders));
  RuntimeProbe probe;
  probe.subfolders = subfolders;
  probe.isFile = [](const std::string& path) { return os::exists(path) && !os::isDirectory(path); };
  return chooseRuntime(sources, probe);
}

}  // namespace vesk::client
