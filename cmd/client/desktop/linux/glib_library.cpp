#include "cmd/client/desktop/linux/glib_library.h"

#include <mutex>

#include "shell/os/library.h"

namespace vesk::client {

namespace {

// Binds one entry of the table, or leaves the binder with the loader's text.
#define VESK_BIND_FUNC(name) \
  if (Status bound = os::bindSymbol(*lib, #name, api.name); !bound) return bound;

// The libraries stay loaded for the life of the process.
Status bindGio(gioApi& api) {
  auto lib = os::openLibrary({"libgio-2.0.so.0"});  // brings GLib and GObject with it
  if (!lib) return failure(lib.error().text);
  VESK_GIO_FUNCS(VESK_BIND_FUNC)
  return {};
}

Status bindPixbuf(pixbufApi& api) {
  auto lib = os::openLibrary({"libgdk_pixbuf-2.0.so.0"});
  if (!lib) return failure(lib.error().text);
  VESK_PIXBUF_FUNCS(VESK_BIND_FUNC)
  return {};
}

#undef VESK_BIND_FUNC

}  // namespace

Result<const gioApi*> loadGio() {
  static std::once_flag once;
  static gioApi api;
  static Status bound;
  std::call_once(once, [] { bound = bindGio(api); });
  if (!bound) return failure(bound.error());
  return &api;
}

const pixbufApi* loadPixbuf() {
  static std::once_flag once;
  static pixbufApi api;
  static bool ok = false;
  std::call_once(once, [] { ok = bindPixbuf(api).ok(); });
  return ok ? &api : nullptr;
}

}  // namespace vesk::client
