// X11 only: keeps GDK from ending the process when another program destroys the client's window.
#pragma once

#include <gdk/gdk.h>

namespace vesk::client {

// From here on X errors no longer end the process; does nothing on other GDK back ends.
void survivePeerDestroy(GdkDisplay* display);

}  // namespace vesk::client
