#include "cmd/client/desktop/linux/webkit_library.h"

#include <mutex>

#include "shell/os/library.h"

namespace vesk::client {

namespace {

#define VESK_BIND_FUNC(name) &&os::bindSymbol(lib, #name, api.name, &why)

bool bindWebkit(webkitApi& api) {
  std::string why;
  os::loadedLibrary lib = os::openLibrary({"libgtk-3.so.0"}, &why);  // GDK and GLib come with it
  if (!(lib VESK_GTK_FUNCS(VESK_BIND_FUNC))) return false;
  lib = os::openLibrary({"libwebkit2gtk-4.1.so.0"}, &why);
  return lib VESK_WEBKIT_FUNCS(VESK_BIND_FUNC);
}

#undef VESK_BIND_FUNC

}  // namespace

const webkitApi* loadWebkit() {
  static std::once_flag once;
  static webkitApi api;
  static bool ok = false;
  std::call_once(once, [] { ok = loadGio() && loadPixbuf() && bindWebkit(api); });
  return ok ? &api : nullptr;
}

}  // namespace vesk::client
