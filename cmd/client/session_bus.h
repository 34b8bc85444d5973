// Whether a session bus can be found at all, decided without loading GLib.
#pragma once

#include <functional>

namespace vesk::client {

// GLib finds the session bus through DBUS_SESSION_BUS_ADDRESS, a "bus" socket of ours in the
// user's runtime folder (the cache folder when XDG_RUNTIME_DIR is unset), or by autolaunching one
// for the X display. False when none of these can work; in doubt, true. `getenv` reads the
// environment (a parameter so that tests can give their own).
bool sessionBusConceivable(const std::function<const char*(const char*)>& getenv);

// The text GLib gives in that case, so that the tray reports the same either way.
inline constexpr const char* kNoSessionBus = "Cannot autolaunch D-Bus without X11 $DISPLAY";

}  // namespace vesk::client
