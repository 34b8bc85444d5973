// What the client needs from a desktop: a tray icon with its menu, and the one native window with
// its web engine, which the desktop owns and the tray and the routes show and hide (no handles
// cross this interface). Each OS has one implementation (desktop/linux/, desktop/windows/,
// desktop/none/), chosen in CMake by target OS. The OS-neutral logic above it
// (cmd/client/window_control) holds the tray's state and answers the routes; a desktop reports
// what happens through DesktopEvents and never calls up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cmd/client/desktop/tray.h"
#include "shell/result.h"

namespace vesk::client {

// The client's one native window. The window has no parent, no developer tools or context menu,
// moves keyboard focus into the web view whenever it is activated, and starts centred on the
// primary screen.
struct WindowOptions {
  std::string dataFolder;  // the web engine's user data folder
  std::string title;       // the fixed caption: the page's own title never replaces it
  unsigned width = 0;      // the whole window, frame included, in pixels
  unsigned height = 0;
  unsigned iconID = 0;  // icon group in the program's own resources, large and small icon
  // Made without being shown (the client started in the tray): the first show shows it.
  bool startHidden = false;
};

// What a desktop tells the client, on the desktop's own threads.
class DesktopEvents {
 public:
  // A menu entry was chosen (its id, tray.h).
  virtual void trayCommand(std::int32_t id) = 0;
  // The icon was clicked to bring the window back.
  virtual void trayActivated() = 0;
  // The icon is up (again); `first` for the first time.
  virtual void trayIconAdded(bool first) = 0;
  // The icon is gone while the client runs (its tray window was closed from outside, the panel
  // went away); trayIconAdded follows if it comes back.
  virtual void trayIconRemoved() = 0;
  // Every attempt to add the icon failed; the last attempt's result and error text.
  virtual void trayAddFailed(int result, const std::string& text) = 0;
  // A set-up step before the attempts failed: `what` opens the status text, `logFormat` takes
  // the error text for the log line.
  virtual void traySetupFailed(const std::string& what, const char* logFormat, const std::string& text) = 0;
  // On the thread that handles the window's messages: the user closed the window (its close box,
  // or anything that sends it the close message). True: the desktop hides it to the tray instead;
  // false: the window is destroyed and runWindow returns.
  virtual bool closeToTray() = 0;
  // The machine woke from sleep (each time it does).
  virtual void systemResumed() = 0;

 protected:
  ~DesktopEvents() = default;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The tray: starts its thread (where there is a tray) and returns at once; events go to
  // `events`, which outlives the desktop.
  virtual void startTray(DesktopEvents& events) = 0;
  // Takes the icon away before the process ends, where the system would otherwise keep it; from
  // any thread, on every way out once the tray has started.
  virtual void removeTrayIcon() = 0;
  // The icon's tool tip and badge (tray.h, tray_badge.h), from any thread. Until the first call
  // the icon is the plain emblem with trayTipText; a look set before the icon is up is the one it
  // comes up with, and the one it is put back with after the panel or shell restarts.
  virtual void setTrayLook(TrayLook look) = 0;
  // Starts hearing the machine wake from sleep, where the desktop has its own way to (on Windows
  // the tray's window hears it); returns at once. Once, next to startTray; events go to `events`.
  virtual void watchSystemResume(DesktopEvents& events) = 0;

  // The desktop owns the client's one window. Its start-up runs on the main thread, in this
  // order: engineAvailable, prepareWindow, navigate, runWindow; a step that fails ends it.
  //
  // The web engine can run here (on Windows: a runtime folder exists).
  virtual bool engineAvailable() = 0;
  // The window with its web view, shown unless `options.startHidden`: the window's handle as the
  // start-up log line names it (hexadecimal). Or why not, as the log's line before the fallback
  // line, "" when the log has nothing to add; no window of ours is then left on screen. A window
  // the user closes while the engine starts counts as made: runWindow then returns at once. The
  // window asks `events` (which outlives the desktop) what a close means.
  virtual Result<std::string> prepareWindow(const WindowOptions& options, DesktopEvents& events) = 0;
  // Starts loading the page and returns at once.
  virtual void navigate(const std::string& address) = 0;
  // The window's message loop; returns once the window is over (destroyed, or closed with
  // nothing to hide it to).
  virtual void runWindow() = 0;

  // The UI window, from any thread: the client's own once prepared; on Windows, where the client
  // has none, a window found by its title (the browser fallback's Edge app window). While it is
  // hidden the web engine gives back what it can (on Linux the window's process ends); showing it
  // brings the page back as it was.
  virtual bool visible() = 0;
  // False when there is no UI window to hide.
  virtual bool hide() = 0;
  // Restore, show and bring to the front (the system may refuse any of them). False when there
  // is no UI window to show; a failure when there is one that could not be shown, with the log's
  // line for it ("" when the log has it already).
  virtual Result<bool> show() = 0;
};

// This build's desktop.
std::unique_ptr<Desktop> makeDesktop();

// A process the desktop starts from the client's own program (on Linux, the window's host) runs
// here, before anything of the client's: its exit code. Nullopt for the client itself.
std::optional<int> runDesktopProcess(int argc, char** argv);

}  // namespace vesk::client
