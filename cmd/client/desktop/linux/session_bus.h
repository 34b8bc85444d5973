// Whether a session bus can be found at all, decided without loading GLib.
#pragma once

#include <functional>

namespace vesk::client {

// GLib finds the session bus through DBUS_SESSION_BUS_ADDRESS, a "bus" socket of ours in the
// user's runtime folder (the cache folder when XDG_RUNTIME_DIR is unset), or by autolaunching one
// for the X display. False when none of these can work; in doubt, true. `getenv` reads the
// environment (a parameter so that tests can give their own).
bool sessionBusConceivable(const std::function<const char*(const char*)>& getenv);

// What GLib reports in that case (with no DISPLAY it cannot autolaunch a bus), so that the tray
// says the same either way.
inline constexpr const char* kNoSessionBus = "Cannot autolaunch D-Bus without X11 $DISPLAY";

}  // namespace vesk::client
