#include "cmd/client/desktop/linux/window_host.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cmd/client/desktop/linux/gtk_window.h"
#include "cmd/client/desktop/linux/main_loop.h"
#include "cmd/client/desktop/native_window.h"

namespace vesk::client::window_host {

namespace {

// The longest line the client sends: "load " and the page's address.
constexpr std::size_t kMaxLine = 4096;

void tell(std::string_view message) {
  std::string line(message);
  line += '\n';
  // The client gone: nobody to tell, and the reader below ends the host.
  (void)::send(kLinkDescriptor, line.data(), line.size(), MSG_NOSIGNAL);
}

// Reads the client's lines until the link closes, then ends the process: hiding the window
// means ending its host, at once and whole.
[[noreturn]] void readClient(GtkClientWindow* window) {
  std::string pending;
  char chunk[1024];
  for (;;) {
    ssize_t n = ::read(kLinkDescriptor, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line.starts_with(kLoad)) {
        std::string address = line.substr(kLoad.size());
        callOnMain([window, address] { window->navigate(address); });
      } else if (line == kPresent) {
        callOnMain([window] { window->present(); });
      }
    }
    if (pending.size() > kMaxLine) break;  // not our client
  }
  std::_Exit(0);
}

int show(const std::string& dataFolder) {
  struct stat st{};
  if (::fstat(kLinkDescriptor, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr, "%s is for the client to start its own window, not to be run by hand\n", kFlag.data());
    return 2;
  }
  // Nothing the host starts (the web engine's processes) may hold the link open.
  ::fcntl(kLinkDescriptor, F_SETFD, FD_CLOEXEC);
  // GDK opens OpenGL on the display for widgets that draw with it, and none of ours does (the
  // view paints without GL). A value the user set wins.
  ::setenv("GDK_GL", "disable", 0);

  GtkClientWindow window;
  if (!window.create(clientWindowOptions(dataFolder), [] { tell(kClose); })) return 1;
  tell(kReady);
  std::thread(readClient, &window).detach();
  window.run();
  tell(kDestroyed);
  std::_Exit(0);  // the reader thread still runs
}

}  // namespace

std::optional<int> run(int argc, char** argv) {
  if (argc < 3 || argv[1] != kFlag) return std::nullopt;
  ::prctl(PR_SET_NAME, "vesk-window", 0, 0, 0);
  std::string_view what = argv[2];
  if (what == kProbe && argc == 3) return GtkClientWindow::engineAvailable() ? kEngineHere : kNoEngine;
  if (what == kShow && argc == 4) return show(argv[3]);
  std::fprintf(stderr, "%s: unknown request\n", kFlag.data());
  return 2;
}

}  // namespace vesk::client::window_host
