#include "cmd/client/desktop/linux/webkit_library.h"

#include <mutex>

#include "shell/os/library.h"

namespace vesk::client {

namespace {

// Binds one entry of the table, or leaves the binder with the loader's text.
#define VESK_BIND_FUNC(name) \
  if (Status bound = os::bindSymbol(*lib, #name, api.name); !bound) return bound;

Status bindWebkit(webkitApi& api) {
  auto lib = os::openLibrary({"libgtk-3.so.0"});  // GDK and GLib come with it
  if (!lib) return failure(lib.error().text);
  VESK_GTK_FUNCS(VESK_BIND_FUNC)
  lib = os::openLibrary({"libwebkit2gtk-4.1.so.0"});
  if (!lib) return failure(lib.error().text);
  VESK_WEBKIT_FUNCS(VESK_BIND_FUNC)
  return {};
}

#undef VESK_BIND_FUNC

}  // namespace

const webkitApi* loadWebkit() {
  static std::once_flag once;
  static webkitApi api;
  static bool ok = false;
  std::call_once(once, [] { ok = loadGio() && loadPixbuf() && bindWebkit(api).ok(); });
  return ok ? &api : nullptr;
}

}  // namespace vesk::client
