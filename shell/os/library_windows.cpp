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

Result<loadedLibrary, loadFailure> openLibrary(const std::vector<std::string>& candidates) {
  std::string last = "no library named";
  DWORD lastCode = ERROR_MOD_NOT_FOUND;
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
    // Its dependencies come from its own folder and the system's, never from the program's
    // folder or the search path.
    if (HMODULE m = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32))
      return loadedLibrary{reinterpret_cast<void*>(m)};
    lastCode = ::GetLastError();
    last = toUTF8(path) + ": error " + std::to_string(lastCode);
  }
  return failureOf(loadFailure{std::move(last), lastCode});
}

void* findSymbol(const loadedLibrary& library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library.handle), name));
}

Status findSymbol(const loadedLibrary& library, const char* name, void** slot) {
  *slot = findSymbol(library, name);
  if (*slot) return {};
  return failure(std::string(name) + ": not in the library");
}

}  // namespace vesk::os
