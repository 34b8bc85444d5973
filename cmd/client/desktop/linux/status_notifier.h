// The Linux tray's parts: a StatusNotifierItem (sni_item.cpp) with a com.canonical.dbusmenu menu
// (dbus_menu.cpp), served over a private session-bus connection by a thread with its own GLib main
// context and registered with the org.kde.StatusNotifierWatcher that desktop panels run
// (watcher.cpp).
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/linux/emblem.h"
#include "cmd/client/desktop/linux/glib_library.h"
#include "shell/mutex.h"

namespace vesk::client::sni {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

class LookMailbox;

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
  LookMailbox* look = nullptr;  // the look to show, set from other threads
  // The emblem's pixmaps, made when first asked for: plain, then one set per TrayLook.
  std::array<std::optional<std::vector<ArgbPixmap>>, 4> pixmaps;
};

// The look the client last set, for the tray thread to show: set from any thread, and once the
// tray's loop runs, each change reaches the panels as NewIcon and NewToolTip.
class LookMailbox {
 public:
  void set(TrayLook look) EXCLUDES(mu_);
  std::optional<TrayLook> get() const;
  // On the tray thread before its loop runs: from now on changes are signalled through `t`.
  void attach(TrayState& t) EXCLUDES(mu_);
  // On the tray thread as it signals: a change from now on queues the next signal.
  void signalling() { queued_.store(false); }

 private:
  std::atomic<int> look_{-1};  // a TrayLook, -1 before the first
  std::atomic<bool> queued_{false};  // a signal is on its way to the tray's loop
  Mutex mu_;
  TrayState* tray_ GUARDED_BY(mu_) = nullptr;  // lives as long as the process, once attached
};

// The menu object at kMenuPath: its method calls and properties.
void menuCall(TrayState& t, const std::string& method, GVariant* params, GDBusMethodInvocation* call);
GVariant* menuProperty(TrayState& t, const std::string& name);

// The item at kItemPath.
void itemCall(TrayState& t, const std::string& method, GDBusMethodInvocation* call);
GVariant* itemProperty(TrayState& t, const std::string& name);
// On the tray thread: tells the panels that the icon and tool tip changed.
void itemLookChanged(TrayState& t);

// The tray thread's body: serves the item and registers it until the process ends (or, without a
// session bus, until every attempt has failed). The item shows the look `look` holds.
void runTray(DesktopEvents& events, LookMailbox& look);

}  // namespace vesk::client::sni
