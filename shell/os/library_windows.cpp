#include "shell/os/library.h"

#include <windows.h>

#include "shell/utf16.h"

namespace vesk::os {

namespace {

// The system folder ("C:\Windows\System32"), "" when it cannot be read.
std::wstring systemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// "C:\..." or "\\server\...": a path that names one file whatever the current drive and folder.
bool fullyQualified(const std::wstring& p) {
  auto slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  bool drive = p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
               slash(p[2]);
  return drive || (p.size() >= 2 && slash(p[0]) && slash(p[1]));
}

}  // namespace

Result<LoadedLibrary, LoadFailure> openLibrary(const std::vector<std::string>& candidates, DependencySearch search) {
  std::string last = "no library named";
  DWORD lastCode = ERROR_MOD_NOT_FOUND;
  // Either way its dependencies are looked for in its own folder first.
  const DWORD flags = search == DependencySearch::ownAndSystem
                          ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                          : LOAD_WITH_ALTERED_SEARCH_PATH;
  for (const auto& name : candidates) {
    std::wstring path = toUTF16(name);
    // A bare name would be searched for in the program's and the working folder too.
    if (path.find_first_of(L"\\/") == std::wstring::npos) {
      std::wstring folder = systemFolder();
      if (folder.empty()) {
        last = name + ": no system folder";
        lastCode = ERROR_PATH_NOT_FOUND;
        continue;
      }
      path = folder + L"\\" + path;
    }
    if (!fullyQualified(path)) {
      last = name + ": not a full path";
      lastCode = ERROR_INVALID_NAME;
      continue;
    }
    if (HMODULE m = ::LoadLibraryExW(path.c_str(), nullptr, flags)) return LoadedLibrary{reinterpret_cast<void*>(m)};
    lastCode = ::GetLastError();
    last = toUTF8(path) + ": error " + std::to_string(lastCode);
  }
  return failureOf(LoadFailure{std::move(last), lastCode});
}

Result<LoadedLibrary, LoadFailure> openLoadedLibrary(const std::string& name) {
  HMODULE m = nullptr;
  // Pinned, as every library of ours stays loaded.
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, toUTF16(name).c_str(), &m) && m)
    return LoadedLibrary{reinterpret_cast<void*>(m)};
  DWORD code = ::GetLastError();
  return failureOf(LoadFailure{name + ": not loaded", code});
}

Result<void (*)(), LoadFailure> procedureAddress(const LoadedLibrary& library, const char* name) {
  FARPROC address = library.handle ? ::GetProcAddress(static_cast<HMODULE>(library.handle), name) : nullptr;
  if (address) return reinterpret_cast<void (*)()>(address);
  DWORD code = library.handle ? ::GetLastError() : ERROR_INVALID_HANDLE;
  return failureOf(LoadFailure{std::string(name) + ": not in the library", code ? code : ERROR_PROC_NOT_FOUND});
}

}  // namespace vesk::os
