#include "cmd/client/desktop/linux/x11.h"

#include <dlfcn.h>

#include <glib-object.h>

namespace vesk::client {

// A window destroyed by another program (not through a close request) makes GDK's next requests
// on it, or on its children, fail; an X error that no trap covers ends the process. Such errors
// arrive at any time, also while GDK holds a trap of its own, so a handler of ours chained behind
// GDK's is bypassed. One trap pushed for the rest of the process covers every later error: the
// destruction then ends the loop like any other close. Every other X error is dropped as well
// (GDK would end the process on it): for a resident program, going on beats ending.
void survivePeerDestroy(GdkDisplay* display) {
  using displayType = GType (*)();
  using isA = gboolean (*)(GTypeInstance*, GType);
  using trapPush = void (*)(GdkDisplay*);
  void* gdk = ::dlopen("libgdk-3.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  void* gobject = ::dlopen("libgobject-2.0.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!gdk || !gobject || !display) return;
  auto x11Display = reinterpret_cast<displayType>(::dlsym(gdk, "gdk_x11_display_get_type"));
  auto instanceIsA = reinterpret_cast<isA>(::dlsym(gobject, "g_type_check_instance_is_a"));
  auto push = reinterpret_cast<trapPush>(::dlsym(gdk, "gdk_x11_display_error_trap_push"));
  if (!x11Display || !instanceIsA || !push) return;
  if (!instanceIsA(reinterpret_cast<GTypeInstance*>(display), x11Display())) return;  // Wayland
  push(display);  // never popped
}

}  // namespace vesk::client
