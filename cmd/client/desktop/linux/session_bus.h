// Whether a session bus (or the system bus) can be found at all, decided without loading GLib.
#pragma once

#include <functional>
#include <string>

namespace vesk::client {

// GLib finds the session bus through DBUS_SESSION_BUS_ADDRESS, a "bus" socket of ours in the
// user's runtime folder (the cache folder when XDG_RUNTIME_DIR is unset), or by autolaunching one
// for the X display. False when none of these can work; in doubt, true. `getenv` reads the
// environment (a parameter so that tests can give their own).
bool sessionBusConceivable(const std::function<const char*(const char*)>& getenv);

// What GLib reports in that case (with no DISPLAY it cannot autolaunch a bus), so that the tray
// says the same either way.
inline constexpr const char* kNoSessionBus = "Cannot autolaunch D-Bus without X11 $DISPLAY";

// Where GLib looks for the system bus when DBUS_SYSTEM_BUS_ADDRESS is unset.
inline constexpr const char* kSystemBusSocket = "/var/run/dbus/system_bus_socket";

// GLib finds the system bus through DBUS_SYSTEM_BUS_ADDRESS, else at `socketPath`. False when the
// variable is set but empty (GLib could not use it either), or unset with no socket there (a
// container, a test machine).
bool systemBusConceivable(const std::function<const char*(const char*)>& getenv,
                          const std::string& socketPath = kSystemBusSocket);

}  // namespace vesk::client
