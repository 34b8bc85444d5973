#include "cmd/client/desktop/linux/glib_library.h"

#include <mutex>

#include "shell/os/library.h"

namespace vesk::client {

namespace {

#define VESK_BIND_FUNC(name) &&os::bindSymbol(lib, #name, api.name, error)

// The libraries stay loaded for the life of the process.
bool bindGio(gioApi& api, std::string* error) {
  os::loadedLibrary lib = os::openLibrary({"libgio-2.0.so.0"}, error);  // brings GLib and GObject with it
  return lib VESK_GIO_FUNCS(VESK_BIND_FUNC);
}

bool bindPixbuf(pixbufApi& api, std::string* error) {
  os::loadedLibrary lib = os::openLibrary({"libgdk_pixbuf-2.0.so.0"}, error);
  return lib VESK_PIXBUF_FUNCS(VESK_BIND_FUNC);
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
