#include "cmd/client/desktop/linux/x11.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <glib-object.h>

namespace vesk::client {

namespace {

// A window destroyed by another program (not through a close request) makes the next requests
// on it fail, and GDK ends the process on such an error. Those errors about our own top-level
// window are dropped, so its destruction ends the loop like any other close; every other error
// still goes to GDK.
XID outsideDestroyable = 0;
XErrorHandler gdkErrorHandler = nullptr;

int dropErrorsOnOwnWindow(Display* display, XErrorEvent* error) {
  if (error->resourceid == outsideDestroyable && (error->error_code == BadWindow || error->error_code == BadDrawable))
    return 0;
  return gdkErrorHandler ? gdkErrorHandler(display, error) : 0;
}

}  // namespace

void survivePeerDestroy(GdkDisplay* display, GdkWindow* gdkWindow) {
  using xidOf = XID (*)(GdkWindow*);
  using displayType = GType (*)();
  using isA = gboolean (*)(GTypeInstance*, GType);
  using setHandler = XErrorHandler (*)(XErrorHandler);
  void* gdk = ::dlopen("libgdk-3.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  void* gobject = ::dlopen("libgobject-2.0.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!gdk || !gobject || !x11) return;  // GDK without X11: nothing to do
  auto getXid = reinterpret_cast<xidOf>(::dlsym(gdk, "gdk_x11_window_get_xid"));
  auto x11Display = reinterpret_cast<displayType>(::dlsym(gdk, "gdk_x11_display_get_type"));
  auto instanceIsA = reinterpret_cast<isA>(::dlsym(gobject, "g_type_check_instance_is_a"));
  auto set = reinterpret_cast<setHandler>(::dlsym(x11, "XSetErrorHandler"));
  if (!getXid || !x11Display || !instanceIsA || !set || !display || !gdkWindow) return;
  if (!instanceIsA(reinterpret_cast<GTypeInstance*>(display), x11Display())) return;  // Wayland
  outsideDestroyable = getXid(gdkWindow);
  gdkErrorHandler = set(dropErrorsOnOwnWindow);
}

}  // namespace vesk::client
