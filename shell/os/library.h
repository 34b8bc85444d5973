// Shared libraries loaded at run time (library_linux.cpp, library_windows.cpp), for optional
// companions the programs must start without: NVML, the WebView2 runtime, and GTK, WebKitGTK and
// GLib on Linux. Every load and every symbol lookup of both programs goes through here.
#pragma once

#include <string>
#include <vector>

#include "shell/result.h"

namespace vesk::os {

// A loaded library. It is never unloaded: what was found in it stays valid until the process ends.
struct LoadedLibrary {
  void* handle = nullptr;
};

// Why a library or a symbol could not be had, in words and as the system's code (a Win32 error
// code on Windows; 0 on Linux, whose loader gives only words).
struct LoadFailure {
  std::string text;
  unsigned long code = 0;
};

// Where a library loaded on Windows finds the libraries it depends on (Linux's loader has one way).
enum class DependencySearch {
  // Its own folder and the system folder, never the program's folder or the search path.
  ownAndSystem,
  // Its own folder first, then the system's usual order for the program's own libraries: for a
  // runtime installed elsewhere that brings what it needs beside it and expects that order.
  ownThenStandard,
};

// The first candidate that loads. A path is taken as it is (absolute on Windows); a bare name is
// found the system's way on Linux and only in the system folder on Windows.
Result<LoadedLibrary, LoadFailure> openLibrary(const std::vector<std::string>& candidates,
                                               DependencySearch search = DependencySearch::ownAndSystem);

// A library only if the process has loaded it already (by a bare name), never loading it.
Result<LoadedLibrary, LoadFailure> openLoadedLibrary(const std::string& name);

// An exported procedure's address, as a generic function pointer. It fails when the library has
// no such name, with the loader's own text on Linux and "<name>: not in the library" on Windows.
Result<void (*)(), LoadFailure> procedureAddress(const LoadedLibrary& library, const char* name);

// Binds an exported procedure into a function pointer of its own type: the one way the programs
// look a symbol up. The slot is left null when it fails.
template <class F>
Result<void, LoadFailure> bindSymbol(const LoadedLibrary& library, const char* name, F& slot) {
  auto found = procedureAddress(library, name);
  if (!found) {
    slot = nullptr;
    return failureOf(found.error());
  }
  slot = reinterpret_cast<F>(*found);
  return {};
}

}  // namespace vesk::os
