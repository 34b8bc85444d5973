// The window host: the client's own program, started again by the client to show its window.
// While the window is hidden no window runs, so the web engine with everything it loaded (the GL
// driver, WebKit's processes) is gone whole, and the resident client stays small. One host stands
// by meanwhile, with GTK and WebKit loaded and the display open, so that "show" does not wait for
// them.
//
// The client starts `<program> --window-host window <data folder>` with one end of a socket pair
// as descriptor 3, and talks over it in lines:
//   client → host  "load <address>"  load the page (again); before "open", the page to open with
//                  "open"            make the window with its web view and show it (once)
//                  "show"            restore, show and raise the window
//                  end of stream     the client hid the window, or is gone: the host ends at once
//   host → client  "standing by"     GTK and WebKit are loaded and the display is open
//                  "ready"           the window is made and shown
//                  "close"           the user closed it (the host has hidden it and waits)
//                  "destroyed"       the window was destroyed; the host ends
// `<program> --window-host probe` ends with 0 when the web engine can start here.
#pragma once

#include <optional>
#include <string_view>

namespace vesk::client::window_host {

inline constexpr std::string_view kFlag = "--window-host";
inline constexpr std::string_view kWindow = "window";
inline constexpr std::string_view kProbe = "probe";
inline constexpr int kLinkDescriptor = 3;

inline constexpr std::string_view kLoad = "load ";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kPresent = "show";
inline constexpr std::string_view kStandingBy = "standing by";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kClose = "close";
inline constexpr std::string_view kDestroyed = "destroyed";

// The probe's exit codes; anything else from a host means it failed.
inline constexpr int kEngineHere = 0;
inline constexpr int kNoEngine = 3;

// In the host process: runs what argv asks and gives the exit code; nullopt when this process is
// not a window host.
std::optional<int> run(int argc, char** argv);

}  // namespace vesk::client::window_host
