#include "shell/os/library.h"

#include <dlfcn.h>

namespace vesk::os {

namespace {

// The loader's text for the last failure, or `fallback` when it has none.
std::string loaderText(const std::string& fallback) {
  const char* text = ::dlerror();
  return text ? text : fallback;
}

}  // namespace

Result<LoadedLibrary, LoadFailure> openLibrary(const std::vector<std::string>& candidates, DependencySearch) {
  std::string last = "no library named";
  for (const auto& name : candidates) {
    // Local binding: the library's symbols must not stand in for ours or another library's.
    if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return LoadedLibrary{handle};
    last = loaderText("cannot load " + name);
  }
  return failureOf(LoadFailure{std::move(last), 0});
}

Result<LoadedLibrary, LoadFailure> openLoadedLibrary(const std::string& name) {
  if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) return LoadedLibrary{handle};
  return failureOf(LoadFailure{loaderText(name + ": not loaded"), 0});
}

Result<void (*)(), LoadFailure> procedureAddress(const LoadedLibrary& library, const char* name) {
  ::dlerror();
  void* address = library.handle ? ::dlsym(library.handle, name) : nullptr;
  if (address) return reinterpret_cast<void (*)()>(address);
  return failureOf(LoadFailure{loaderText(std::string("missing ") + name), 0});
}

}  // namespace vesk::os
