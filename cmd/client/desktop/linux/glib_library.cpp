#include "cmd/client/desktop/linux/glib_library.h"

#include <mutex>

#include "shell/os/library.h"

namespace vesk::client {

namespace {

// The libraries stay loaded for the life of the process.
Status bindGio(GioApi& api) {
  VESK_BIND_TABLE("libgio-2.0.so.0", VESK_GIO_FUNCS)  // brings GLib and GObject with it
  return {};
}

Status bindPixbuf(PixbufApi& api) {
  VESK_BIND_TABLE("libgdk_pixbuf-2.0.so.0", VESK_PIXBUF_FUNCS)
  return {};
}

}  // namespace

Result<const GioApi*> loadGio() {
  static std::once_flag once;
  static GioApi api;
  static Status bound;
  std::call_once(once, [] { bound = bindGio(api); });
  if (!bound) return failure(bound.error());
  return &api;
}

Result<const PixbufApi*> loadPixbuf() {
  static std::once_flag once;
  static PixbufApi api;
  static Status bound;
  std::call_once(once, [] { bound = bindPixbuf(api); });
  if (!bound) return failure(bound.error());
  return &api;
}

}  // namespace vesk::client
