// The Linux desktop: a StatusNotifierItem tray on its own thread, logind's word of waking on
// another, and the window in a process of its own (window_host.h), opened at each show and ended
// at each hide, with the next one standing by. The client itself never loads GTK or WebKit. No
// title search: without the window "show" opens the browser.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/linux/line_link.h"
#include "cmd/client/desktop/linux/sleep_watch.h"
#include "cmd/client/desktop/linux/status_notifier.h"
#include "cmd/client/desktop/linux/window_host.h"
#include "shell/log.h"
#include "shell/os/paths.h"

extern char** environ;

namespace vesk::client {

namespace {

namespace wh = window_host;

// The window's handle as the client holds it. The window itself lives in whichever host runs; the
// handle stays the same from the first show to the end.
constexpr std::uintptr_t kWindowToken = 1;
// How long a host may take to show its window, and to end once asked.
constexpr auto kHostShowBound = std::chrono::seconds(20);
constexpr auto kHostEndBound = std::chrono::seconds(3);
// The page shown again after the window was hidden: the kernel is running already, so the page
// skips its start-up splash (web/client/index.html).
constexpr const char* kShownAgainFragment = "#resumed";
// The longest line a host sends.
constexpr std::size_t kMaxLine = 256;

// One window host process and the client's end of its link.
struct Host {
  pid_t pid = -1;
  int link = -1;        // closed (-1) once the host is reaped
  bool prepared = false;  // GTK and WebKit are loaded and the display is open
  bool opened = false;    // told to open the window (until then it stands by)
  bool ready = false;   // its window is made and shown
  bool ending = false;  // the client asked it to end
  bool exited = false;  // ended, not reaped yet: its pid is not free for reuse until then
  bool gone = false;    // reaped
};

// Runs `<this program> --window-host <args...>` with `link` (or nothing) as descriptor 3 and
// standard input from the null device; output and errors are the client's. -1 when it did not start.
pid_t startHost(const std::vector<std::string>& args, int link) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (link >= 0) posix_spawn_file_actions_adddup2(&actions, link, wh::kLinkDescriptor);
  posix_spawn_file_actions_addclosefrom_np(&actions, link >= 0 ? wh::kLinkDescriptor + 1 : wh::kLinkDescriptor);
  std::string name = os::startPath();
  if (name.empty()) name = "vesk-client";
  std::vector<std::string> all{name, std::string(wh::kFlag)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // This very program, even when its file was replaced by an update since it started.
  int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// How a process ended, for the log.
std::string howEnded(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class LinuxDesktop final : public Desktop {
 public:
  void startTray(DesktopEvents& events) override {
    std::thread(sni::runTray, std::ref(events), std::ref(look_)).detach();
  }
  // The item goes with the bus connection when the process ends.
  void removeTrayIcon() override {}
  void setTrayLook(TrayLook look) override { look_.set(look); }
  // Not the tray's thread: that one ends without a session bus, and logind is on the system bus.
  void watchSystemResume(DesktopEvents& events) override { std::thread(watchResume, std::ref(events)).detach(); }

  bool engineAvailable() override {
    auto has = [](const char* name) {
      const char* v = std::getenv(name);
      return v && *v;
    };
    if (!has("DISPLAY") && !has("WAYLAND_DISPLAY")) return false;
    // Loading WebKit here would keep it for the client's life: a short-lived host tries instead.
    pid_t pid = startHost({std::string(wh::kProbe)}, -1);
    if (pid < 0) return false;
    int status = waitExit(pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == wh::kEngineHere;
  }

  std::uintptr_t createWindow(const WindowOptions& options, DesktopEvents& events) override {
    std::lock_guard<std::mutex> showing(showMu_);
    std::unique_lock<std::mutex> lock(mu_);
    events_ = &events;
    dataFolder_ = options.dataFolder;
    if (options.startHidden) {
      // Standing by for the first show, once it has shown that it can.
      host_ = spawnLocked();
      std::shared_ptr<Host> host = host_;
      if (!host || !cv_.wait_for(lock, kHostShowBound, [&] { return host->prepared || host->gone; }) || !host->prepared) {
        if (host) endLocked(lock, host);
        return 0;
      }
    } else if (!showLocked(lock)) {
      return 0;
    }
    made_ = true;
    return kWindowToken;
  }

  void navigate(const std::string& address) override {
    std::lock_guard<std::mutex> lock(mu_);
    address_ = address;
    // A host standing by is given the page when it opens the window.
    if (host_ && host_->opened && !host_->gone && !host_->ending) {
      send(*host_, std::string(wh::kLoad) + address_);
      pageLoaded_ = true;
    }
  }

  void runWindow() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    if (host_) endLocked(lock, host_);
  }

  bool isWindow(std::uintptr_t window) override {
    std::lock_guard<std::mutex> lock(mu_);
    return window == kWindowToken && made_ && !ended_;
  }
  bool isVisible(std::uintptr_t window) override {
    std::lock_guard<std::mutex> lock(mu_);
    return window == kWindowToken && host_ && host_->opened && host_->ready && !host_->ending && !host_->gone;
  }
  void hide(std::uintptr_t window) override {
    std::lock_guard<std::mutex> showing(showMu_);
    std::unique_lock<std::mutex> lock(mu_);
    // A host standing by has nothing to hide, and stays for the next show.
    if (window == kWindowToken && host_ && host_->opened) endLocked(lock, host_);
  }
  void showAndRaise(std::uintptr_t window) override {
    std::lock_guard<std::mutex> showing(showMu_);
    std::unique_lock<std::mutex> lock(mu_);
    if (window != kWindowToken || !made_ || ended_) return;
    if (host_ && host_->ready && !host_->ending && !host_->gone) {
      send(*host_, wh::kPresent);
      return;
    }
    showLocked(lock);
  }
  std::uintptr_t findByTitle() override { return 0; }

 private:
  // A host showing the window: the one standing by, or one still opening it, or else a new one;
  // false when it ended or did not show the window in time (and then it is ended).
  bool showLocked(std::unique_lock<std::mutex>& lock) {
    if (host_ && host_->ending) endLocked(lock, host_);
    if (!host_ || host_->gone) {
      host_ = spawnLocked();
      if (!host_) return false;
    }
    std::shared_ptr<Host> host = host_;
    if (!host->opened) {
      if (!address_.empty()) {
        send(*host, std::string(wh::kLoad) + address_ + (pageLoaded_ ? kShownAgainFragment : ""));
        pageLoaded_ = true;
      }
      send(*host, wh::kOpen);
      host->opened = true;
    }
    if (cv_.wait_for(lock, kHostShowBound, [&] { return host->ready || host->gone; }) && host->ready) return true;
    if (!host->gone) logf("window process did not show the window within %v s", kHostShowBound.count());
    endLocked(lock, host);
    return false;
  }

  std::shared_ptr<Host> spawnLocked() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    // Above the descriptor it becomes in the host, so that the copy there is a plain one.
    int theirs = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    ::close(pair[1]);
    if (theirs < 0) {
      ::close(pair[0]);
      return nullptr;
    }
    pid_t pid = startHost({std::string(wh::kWindow), dataFolder_}, theirs);
    ::close(theirs);
    if (pid < 0) {
      logLine("window process could not be started");
      ::close(pair[0]);
      return nullptr;
    }
    auto host = std::make_shared<Host>();
    host->pid = pid;
    host->link = pair[0];
    std::thread(&LinuxDesktop::readHost, this, host).detach();
    return host;
  }

  // A host that is gone is reaped by its reader; nothing to do here.
  static void send(Host& host, std::string_view message) { sendLine(host.link, message); }

  // Asks the host to end (its link closes) without waiting.
  static void stopLocked(Host& host) {
    if (host.ending || host.gone) return;
    host.ending = true;
    ::shutdown(host.link, SHUT_RDWR);
  }

  // Ends the host and waits until it is reaped; a host that does not end in time is killed. By
  // value: host_ may become the next host meanwhile.
  void endLocked(std::unique_lock<std::mutex>& lock, std::shared_ptr<Host> host) {
    stopLocked(*host);
    if (cv_.wait_for(lock, kHostEndBound, [&] { return host->gone; })) return;
    if (!host->exited) ::kill(host->pid, SIGKILL);
    // A process the kernel cannot end (stuck in the kernel) is left to its reader.
    cv_.wait_for(lock, kHostEndBound, [&] { return host->gone; });
  }

  // The user closed the window (or its host ended on its own while shown): to the tray, or the
  // window's end.
  // A host the client is ending already (hidden meanwhile) is not asked about.
  void closed(const std::shared_ptr<Host>& host) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (host != host_ || host->ending) return;
    }
    bool toTray = events_->closeToTray();
    std::lock_guard<std::mutex> lock(mu_);
    if (host != host_ || host->ending) return;
    if (toTray) stopLocked(*host);
    else ended_ = true;
    cv_.notify_all();
  }

  // On a thread of its own: the host's lines until its link closes, then its exit.
  void readHost(std::shared_ptr<Host> host) {
    LineReader lines(host->link, kMaxLine);
    while (std::optional<std::string> line = lines.next()) {
      if (*line == wh::kStandingBy) {
        std::lock_guard<std::mutex> lock(mu_);
        host->prepared = true;
        cv_.notify_all();
      } else if (*line == wh::kReady) {
        std::lock_guard<std::mutex> lock(mu_);
        host->ready = true;
        cv_.notify_all();
      } else if (*line == wh::kClose) {
        closed(host);
      } else if (*line == wh::kDestroyed) {
        std::lock_guard<std::mutex> lock(mu_);
        if (host == host_ && !host->ending) ended_ = true;
        cv_.notify_all();
      }
    }
    // The stream ended, or the host sent what no host sends: either way it is to end. Not marked
    // as asked to: an end the client did not ask for is told apart below.
    ::shutdown(host->link, SHUT_RDWR);
    // Ended, and marked so before it is reaped: until then its pid cannot belong to another.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(host->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      host->exited = true;
    }
    int status = waitExit(host->pid);
    bool unasked = false, shown = false, made = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ::close(host->link);
      host->link = -1;
      host->gone = true;
      unasked = !host->ending && !ended_;
      shown = host->ready;
      made = made_;
      cv_.notify_all();
    }
    if (unasked) {
      // While the window is first made, its failure is the caller's to tell.
      if (made) logf("window process ended: %v", howEnded(status));
      // Ended by itself while its window was up (it crashed, or was killed): like a close. Before
      // that, the show that opened it fails; standing by, the next show starts a new one.
      if (shown) closed(host);
    }
    // Hidden (or closed to the tray): the next host stands by. Not after a host that never
    // showed its window, which would only fail again.
    std::lock_guard<std::mutex> lock(mu_);
    if (host == host_ && shown && !ended_) host_ = spawnLocked();
  }

  std::mutex showMu_;  // one show, hide or creation at a time
  std::mutex mu_;
  std::condition_variable cv_;
  DesktopEvents* events_ = nullptr;
  std::string dataFolder_;
  std::string address_;       // "" until navigate
  bool pageLoaded_ = false;   // a host has been given the page before
  bool made_ = false;         // createWindow succeeded
  bool ended_ = false;        // the window is over: runWindow returns
  std::shared_ptr<Host> host_;  // the latest host, gone or not
  sni::LookMailbox look_;       // the tray's look, for the life of the process
};

}  // namespace

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<LinuxDesktop>(); }

std::optional<int> runDesktopProcess(int argc, char** argv) { return window_host::run(argc, argv); }

}  // namespace vesk::client
