#include "shell/os/library.h"

#include <dlfcn.h>

namespace vesk::os {

loadedLibrary openLibrary(const std::vector<std::string>& candidates, std::string* error) {
  std::string last = "no library named";
  for (const auto& name : candidates) {
    // Local binding: the library's symbols must not stand in for ours or another library's.
    if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return loadedLibrary{handle};
    const char* text = ::dlerror();
    last = text ? text : "cannot load " + name;
  }
  if (error) *error = last;
  return {};
}

void* findSymbol(const loadedLibrary& library, const char* name) {
  return library ? ::dlsym(library.handle, name) : nullptr;
}

bool findSymbol(const loadedLibrary& library, const char* name, void** slot, std::string* error) {
  ::dlerror();
  *slot = library ? ::dlsym(library.handle, name) : nullptr;
  if (*slot) return true;
  if (error) {
    const char* text = ::dlerror();
    *error = text ? text : std::string("missing ") + name;
  }
  return false;
}

}  // namespace vesk::os
