// Shared libraries loaded at run time (os/library_linux.cpp, os/library_windows.cpp), for
// optional companions the programs must start without.
#pragma once

#include <string>
#include <vector>

#include "shell/result.h"

namespace vesk::os {

// A loaded library. It is never unloaded: what was found in it stays valid until the process ends.
struct loadedLibrary {
  void* handle = nullptr;
  explicit operator bool() const { return handle != nullptr; }
};

// Why no candidate loaded: the last one's failure, in words and as the system's code (a Win32
// error code on Windows; 0 on Linux, whose loader gives only words).
struct loadFailure {
  std::string text;
  unsigned long code = 0;
};

// The first candidate that loads. A path is taken as it is (absolute on Windows); a bare name is
// found the system's way on Linux and only in the system folder on Windows.
Result<loadedLibrary, loadFailure> openLibrary(const std::vector<std::string>& candidates);

// An exported symbol's address, nullptr when the library has none of that name (for a loaded
// library on Windows, the thread's last error then says why).
void* findSymbol(const loadedLibrary& library, const char* name);

// The same, typed into a function pointer: fails when it is missing, with the loader's own text
// on Linux and "<name>: not in the library" on Windows.
Status findSymbol(const loadedLibrary& library, const char* name, void** slot);

template <class F>
Status bindSymbol(const loadedLibrary& library, const char* name, F& slot) {
  void* address = nullptr;
  Status found = findSymbol(library, name, &address);
  slot = reinterpret_cast<F>(address);
  return found;
}

}  // namespace vesk::os
