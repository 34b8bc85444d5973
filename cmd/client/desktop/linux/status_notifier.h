// The Linux tray's parts: a StatusNotifierItem (sni_item.cpp) with a com.canonical.dbusmenu menu
// (dbus_menu.cpp), served over a private session-bus connection by a thread with its own GLib main
// context and registered with the org.kde.StatusNotifierWatcher that desktop panels run
// (watcher.cpp).
#pragma once

#include <string>
#include <vector>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/linux/emblem.h"
#include "cmd/client/desktop/linux/glib_library.h"

namespace vesk::client::sni {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// Everything the tray thread keeps; only that thread touches it.
struct TrayState {
  DesktopEvents* events = nullptr;  // where the clicks and the add outcome go
  const GioApi* g = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  int failures = 0;
  bool settled = false;  // the first round of attempts is over (added, or six failures)
  std::string lastError;
  bool pixmapsMade = false;
  std::vector<ArgbPixmap> pixmaps;
};

// The menu object at kMenuPath: its method calls and properties.
void menuCall(TrayState& t, const std::string& method, GVariant* params, GDBusMethodInvocation* call);
GVariant* menuProperty(TrayState& t, const std::string& name);

// The item at kItemPath.
void itemCall(TrayState& t, const std::string& method, GDBusMethodInvocation* call);
GVariant* itemProperty(TrayState& t, const std::string& name);

// The tray thread's body: serves the item and registers it until the process ends (or, without a
// session bus, until every attempt has failed).
void runTray(DesktopEvents& events);

}  // namespace vesk::client::sni
