#include "shell/os/library.h"

#include <dlfcn.h>

namespace vesk::os {

Result<loadedLibrary, loadFailure> openLibrary(const std::vector<std::string>& candidates) {
  std::string last = "no library named";
  for (const auto& name : candidates) {
    // Local binding: the library's symbols must not stand in for ours or another library's.
    if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return loadedLibrary{handle};
    const char* text = ::dlerror();
    last = text ? text : "cannot load " + name;
  }
  return failureOf(loadFailure{std::move(last), 0});
}

void* findSymbol(const loadedLibrary& library, const char* name) {
  return library ? ::dlsym(library.handle, name) : nullptr;
}

Status findSymbol(const loadedLibrary& library, const char* name, void** slot) {
  ::dlerror();
  *slot = library ? ::dlsym(library.handle, name) : nullptr;
  if (*slot) return {};
  const char* text = ::dlerror();
  return failure(text ? text : std::string("missing ") + name);
}

}  // namespace vesk::os
