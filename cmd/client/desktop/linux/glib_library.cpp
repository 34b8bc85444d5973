#include "cmd/client/desktop/linux/glib_library.h"

#include <mutex>

#include "shell/os/library.h"

namespace vesk::client {

namespace {

// The libraries stay loaded for the life of the process.
Status bindGio(gioApi& api) {
  VESK_BIND_TABLE("libgio-2.0.so.0", VESK_GIO_FUNCS)  // brings GLib and GObject with it
  return {};
}

Status bindPixbuf(pixbufApi& api) {
  VESK_BIND_TABLE("libgdk_pixbuf-2.0.so.0", VESK_PIXBUF_FUNCS)
  return {};
}

}  // namespace

Result<const gioApi*> loadGio() {
  static std::once_flag once;
  static gioApi api;
  static Status bound;
  std::call_once(once, [] { bound = bindGio(api); });
  if (!bound) return failure(bound.error());
  return &api;
}

Result<const pixbufApi*> loadPixbuf() {
  static std::once_flag once;
  static pixbufApi api;
  static Status bound;
  std::call_once(once, [] { bound = bindPixbuf(api); });
  if (!bound) return failure(bound.error());
  return &api;
}

}  // namespace vesk::client
