#include "cmd/client/desktop/linux/webkit_library.h"

#include <mutex>

#include "shell/os/library.h"

namespace vesk::client {

namespace {

Status bindWebkit(WebkitApi& api) {
  VESK_BIND_TABLE("libgtk-3.so.0", VESK_GTK_FUNCS)  // GDK and GLib come with it
  VESK_BIND_TABLE("libwebkit2gtk-4.1.so.0", VESK_WEBKIT_FUNCS)
  return {};
}

}  // namespace

Result<const WebkitApi*> loadWebkit() {
  static std::once_flag once;
  static WebkitApi api;
  static Status bound;
  std::call_once(once, [] {
    if (auto gio = loadGio(); !gio) bound = failure(gio.error());
    else if (auto pixbuf = loadPixbuf(); !pixbuf) bound = failure(pixbuf.error());
    else bound = bindWebkit(api);
  });
  if (!bound) return failure(bound.error());
  return &api;
}

}  // namespace vesk::client
