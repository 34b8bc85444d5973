// X11 only: keeps GDK from ending the process when another program destroys the client's window.
#pragma once

#include <gdk/gdk.h>

namespace vesk::client {

// X errors about `window` (the top-level) after it has been destroyed from outside are dropped;
// does nothing on other GDK back ends.
void survivePeerDestroy(GdkDisplay* display, GdkWindow* window);

}  // namespace vesk::client
