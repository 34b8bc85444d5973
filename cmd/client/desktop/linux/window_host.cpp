#include "cmd/client/desktop/linux/window_host.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "cmd/client/desktop/linux/gtk_window.h"
#include "cmd/client/desktop/linux/line_link.h"
#include "cmd/client/desktop/linux/main_loop.h"
#include "cmd/client/desktop/native_window.h"

namespace vesk::client::window_host {

namespace {

// The longest line the client sends: "load " and the page's address.
constexpr std::size_t kMaxLine = 4096;

void tell(std::string_view message) { sendLine(kLinkDescriptor, message); }

// Passes the client's lines to the window until the link closes, then ends the process: hiding
// the window means ending its host, at once and whole.
[[noreturn]] void serveClient(GtkClientWindow* window, LineReader lines) {
  while (std::optional<std::string> line = lines.next()) {
    if (line->starts_with(kLoad)) {
      std::string address = line->substr(kLoad.size());
      callOnMain([window, address] { window->navigate(address); });
    } else if (*line == kPresent) {
      callOnMain([window] { window->present(); });
    }
  }
  std::_Exit(0);
}

int hostWindow(const std::string& dataFolder) {
  struct stat st{};
  if (::fstat(kLinkDescriptor, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr, "%s is for the client to start its own window, not to be run by hand\n", kFlag.data());
    return 2;
  }
  // Nothing the host starts (the web engine's processes) may hold the link open.
  ::fcntl(kLinkDescriptor, F_SETFD, FD_CLOEXEC);
  // GDK opens OpenGL on the display for widgets that draw with it, and none of ours does (the
  // view paints without GL): left closed, no driver is loaded while the host stands by. A value
  // the user set wins.
  ::setenv("GDK_GL", "disable", 0);

  GtkClientWindow window;
  if (std::string why = window.prepare(); !why.empty()) {
    std::fprintf(stderr, "window process: %s\n", why.c_str());
    return 1;
  }
  tell(kStandingBy);
  // Standing by: GTK and WebKit are loaded, and nothing else is made until the client opens the
  // window.
  LineReader lines(kLinkDescriptor, kMaxLine);
  std::string address;
  for (;;) {
    std::optional<std::string> line = lines.next();
    if (!line) std::_Exit(0);
    if (line->starts_with(kLoad)) address = line->substr(kLoad.size());
    if (*line == kOpen) break;
  }
  if (!window.create(clientWindowOptions(dataFolder), [] { tell(kClose); })) {
    std::fprintf(stderr, "window process: the web view could not be made\n");
    return 1;
  }
  // The web process starts on the load; the window shows while it does.
  if (!address.empty()) window.navigate(address);
  window.present();
  tell(kReady);
  std::thread(serveClient, &window, std::move(lines)).detach();
  window.run();
  tell(kDestroyed);
  std::_Exit(0);  // the client's lines are still being read
}

}  // namespace

std::optional<int> run(int argc, char** argv) {
  if (argc < 3 || argv[1] != kFlag) return std::nullopt;
  ::prctl(PR_SET_NAME, "vesk-window", 0, 0, 0);
  std::string_view what = argv[2];
  // Ended at once: nothing of WebKit's is torn down on the way out.
  if (what == kProbe && argc == 3) std::_Exit(GtkClientWindow::engineAvailable() ? kEngineHere : kNoEngine);
  if (what == kWindow && argc == 4) return hostWindow(argv[3]);
  std::fprintf(stderr, "%s: unknown request\n", kFlag.data());
  return 2;
}

}  // namespace vesk::client::window_host
