#include "cmd/client/desktop/linux/glib_library.h"

#include <dlfcn.h>

#include <mutex>

namespace vesk::client {

namespace gtkload {

void* open(const char* library, std::string* error) {
  void* h = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!h && error) {
    const char* text = ::dlerror();
    *error = text ? text : std::string("cannot load ") + library;
  }
  return h;
}

bool symbol(void* library, const char* name, void** slot, std::string* error) {
  ::dlerror();
  *slot = ::dlsym(library, name);
  if (*slot) return true;
  if (error) {
    const char* text = ::dlerror();
    *error = text ? text : std::string("missing ") + name;
  }
  return false;
}

}  // namespace gtkload

namespace {

#define VESK_BIND_FUNC(name) &&gtkload::bind(lib, #name, api.name, error)

// The libraries stay loaded for the life of the process.
bool bindGio(gioApi& api, std::string* error) {
  void* lib = gtkload::open("libgio-2.0.so.0", error);  // brings GLib and GObject with it
  return lib != nullptr VESK_GIO_FUNCS(VESK_BIND_FUNC);
}

bool bindPixbuf(pixbufApi& api, std::string* error) {
  void* lib = gtkload::open("libgdk_pixbuf-2.0.so.0", error);
  return lib != nullptr VESK_PIXBUF_FUNCS(VESK_BIND_FUNC);
}

#undef VESK_BIND_FUNC

}  // namespace

const gioApi* loadGio(std::string* error) {
  static std::once_flag once;
  static gioApi api;
  static bool ok = false;
  static std::string why;
  std::call_once(once, [] { ok = bindGio(api, &why); });
  if (!ok && error) *error = why;
  return ok ? &api : nullptr;
}

const pixbufApi* loadPixbuf() {
  static std::once_flag once;
  static pixbufApi api;
  static bool ok = false;
  std::call_once(once, [] {
    std::string why;
    ok = bindPixbuf(api, &why);
  });
  return ok ? &api : nullptr;
}

}  // namespace vesk::client
