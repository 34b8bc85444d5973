#include "cmd/client/desktop/linux/x11.h"

#include <glib-object.h>

#include "shell/os/library.h"

namespace vesk::client {

// A window destroyed by another program (not through a close request) makes GDK's next requests
// on it, or on its children, fail; an X error that no trap covers ends the process. Such errors
// arrive at any time, also while GDK holds a trap of its own, so a handler of ours chained behind
// GDK's is bypassed. One trap pushed for the rest of the process covers every later error: the
// destruction then ends the loop like any other close. Every other X error is dropped as well
// (GDK would end the process on it): for a resident program, going on beats ending.
void survivePeerDestroy(GdkDisplay* display) {
  if (!display) return;
  // GDK and GObject are loaded already when there is a display; never load them here.
  auto gdk = os::openLoadedLibrary("libgdk-3.so.0");
  auto gobject = os::openLoadedLibrary("libgobject-2.0.so.0");
  if (!gdk || !gobject) return;
  GType (*x11Display)() = nullptr;
  gboolean (*instanceIsA)(GTypeInstance*, GType) = nullptr;
  void (*push)(GdkDisplay*) = nullptr;
  if (!os::bindSymbol(*gdk, "gdk_x11_display_get_type", x11Display) ||
      !os::bindSymbol(*gobject, "g_type_check_instance_is_a", instanceIsA) ||
      !os::bindSymbol(*gdk, "gdk_x11_display_error_trap_push", push))
    return;
  if (!instanceIsA(reinterpret_cast<GTypeInstance*>(display), x11Display())) return;  // Wayland
  push(display);  // never popped
}

}  // namespace vesk::client
