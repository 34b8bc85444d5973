// Shared libraries loaded at run time (os/library_linux.cpp, os/library_windows.cpp), for
// optional companions the programs must start without.
#pragma once

#include <string>
#include <vector>

namespace vesk::os {

// A loaded library. It is never unloaded: what was found in it stays valid until the process ends.
struct loadedLibrary {
  void* handle = nullptr;
  explicit operator bool() const { return handle != nullptr; }
};

// The first candidate that loads. A path is taken as it is (absolute on Windows); a bare name is
// found the system's way on Linux and only in the system folder on Windows. When none loads,
// *error (when given) holds the last failure.
loadedLibrary openLibrary(const std::vector<std::string>& candidates, std::string* error = nullptr);

// An exported symbol's address, nullptr when the library has none of that name.
void* findSymbol(const loadedLibrary& library, const char* name);

// The same, typed into a function pointer; false when it is missing.
template <class F>
bool findSymbol(const loadedLibrary& library, const char* name, F& slot) {
  void* address = findSymbol(library, name);
  slot = reinterpret_cast<F>(address);
  return address != nullptr;
}

// The same with the reason in *error (when given) when it is missing: the loader's own text on
// Linux, "<name>: not in the library" on Windows.
bool findSymbol(const loadedLibrary& library, const char* name, void** slot, std::string* error);

template <class F>
bool bindSymbol(const loadedLibrary& library, const char* name, F& slot, std::string* error) {
  void* address = nullptr;
  bool found = findSymbol(library, name, &address, error);
  slot = reinterpret_cast<F>(address);
  return found;
}

}  // namespace vesk::os
