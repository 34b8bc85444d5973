#include "cmd/client/desktop/linux/webkit_library.h"

#include <mutex>

#include "shell/os/library.h"

namespace vesk::client {

namespace {

Status bindWebkit(webkitApi& api) {
  VESK_BIND_TABLE("libgtk-3.so.0", VESK_GTK_FUNCS)  // GDK and GLib come with it
  VESK_BIND_TABLE("libwebkit2gtk-4.1.so.0", VESK_WEBKIT_FUNCS)
  return {};
}

}  // namespace

const webkitApi* loadWebkit() {
  static std::once_flag once;
  static webkitApi api;
  static bool ok = false;
  std::call_once(once, [] { ok = loadGio() && loadPixbuf() && bindWebkit(api).ok(); });
  return ok ? &api : nullptr;
}

}  // namespace vesk::client
