#include "cmd/client/desktop/linux/hosted_window.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/client/desktop/linux/line_link.h"
#include "cmd/client/desktop/linux/window_host.h"
#include "shell/log.h"
#include "shell/os/paths.h"
#include "shell/os/subprocess_linux.h"

namespace vesk::client {

namespace {

namespace wh = window_host;

// How long a host may take to show its window, and to end once asked.
constexpr auto kHostShowBound = std::chrono::seconds(20);
constexpr auto kHostEndBound = std::chrono::seconds(3);
// The page shown again after the window was hidden: the kernel is running already, so the page
// skips its start-up splash (web/client/index.html).
constexpr const char* kShownAgainFragment = "#resumed";
// The longest line a host sends.
constexpr std::size_t kMaxLine = 256;
// The start-up log line names the window by a handle. Linux has none to give: the line has read
// "hwnd=1" here from the first, and tools match its form.
constexpr const char* kLoggedHandle = "1";
constexpr const char* kLogNotStarted = "window process could not be started";

// How far one window host has come; it never goes back.
enum class HostStage {
  starting,    // started: loading GTK and WebKit
  standingBy,  // loaded, with the display open; nothing made until it is told to open
  opening,     // told to open the window
  shown,       // its window is made and shown
};

// The host process itself: running; ended but not reaped (until then its pid cannot belong to
// another process); reaped.
enum class HostProcess { running, exited, reaped };

}  // namespace

// Its fields are guarded by the window's lock (which the analysis cannot follow into this record).
struct WindowProcess {
  pid_t pid = -1;
  int link = -1;  // closed (-1) once reaped
  HostStage stage = HostStage::starting;
  HostProcess process = HostProcess::running;
  bool asked = false;  // the client asked it to end
};

namespace {

// Starts `<this program> --window-host <args...>` with `link` (unless -1) as descriptor 3; its
// standard input is the null device, its output and errors are the client's (the log).
Result<pid_t> startHost(const std::vector<std::string>& args, int link) {
  std::string name = os::startPath();
  if (name.empty()) name = "vesk-client";
  std::vector<std::string> argv{name, std::string(wh::kFlag)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<os::PassedDescriptor> passed;
  if (link >= 0) passed.push_back({link, wh::kLinkDescriptor});
  // This very program, even when its file was replaced by an update since it started.
  return os::startChild("/proc/self/exe", argv, passed);
}

bool hasEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// A host that is gone is reaped by its reader; nothing to do here.
void send(WindowProcess& host, std::string_view message) { sendLine(host.link, message); }

bool probeEngine() {
  if (!hasEnv("DISPLAY") && !hasEnv("WAYLAND_DISPLAY")) return false;
  // Loading WebKit here would keep it for the client's life: a short-lived host tries instead.
  Result<pid_t> pid = startHost({std::string(wh::kProbe)}, -1);
  if (!pid) return false;
  os::ChildEnd end = os::reapChild(*pid);
  return end.signal == 0 && end.exitCode == wh::kEngineHere;
}

}  // namespace

bool HostedWindow::engineAvailable() {
  bool here = probeEngine();
  MutexLock lock(mu_);
  if (stage_ == Stage::none) stage_ = here ? Stage::probed : Stage::failed;
  return here;
}

Result<std::string> HostedWindow::prepare(const WindowOptions& options, DesktopEvents& events) {
  MutexLock showing(showMu_);
  MutexLock lock(mu_);
  if (stage_ != Stage::probed) return failure("the window is made once, after the web engine was found");
  stage_ = Stage::making;
  events_ = &events;
  dataFolder_ = options.dataFolder;
  Status up = options.startHidden ? standByLocked() : showLocked();
  if (!up) {
    stage_ = Stage::failed;
    return failure(up.error());
  }
  // Closed while it was made, it stays over: run returns at once.
  if (stage_ == Stage::making) stage_ = Stage::made;
  return std::string(kLoggedHandle);
}

void HostedWindow::navigate(const std::string& address) {
  MutexLock lock(mu_);
  address_ = address;
  // A host standing by is given the page when it opens the window.
  if (host_ && host_->stage >= HostStage::opening && host_->process != HostProcess::reaped && !host_->asked) {
    send(*host_, std::string(wh::kLoad) + address_);
    pageGiven_ = true;
  }
}

void HostedWindow::run() {
  MutexLock lock(mu_);
  while (stage_ != Stage::over) cv_.wait(mu_);
  if (host_) endLocked(host_);
}

bool HostedWindow::visible() {
  MutexLock lock(mu_);
  return stage_ == Stage::made && showingLocked();
}

bool HostedWindow::hide() {
  MutexLock showing(showMu_);
  MutexLock lock(mu_);
  if (stage_ != Stage::made) return false;
  // A host standing by has nothing to hide, and stays for the next show.
  if (host_ && host_->stage >= HostStage::opening) endLocked(host_);
  return true;
}

Result<bool> HostedWindow::show() {
  MutexLock showing(showMu_);
  MutexLock lock(mu_);
  if (stage_ != Stage::made) return false;
  if (showingLocked()) {
    send(*host_, wh::kPresent);
    return true;
  }
  Status up = showLocked();
  if (!up) return failure(up.error());
  return true;
}

// The latest host shows its window and has not been asked to end.
bool HostedWindow::showingLocked() {
  return host_ && host_->stage == HostStage::shown && !host_->asked && host_->process != HostProcess::reaped;
}

// The window is being made or is made, and not over.
bool HostedWindow::windowLivesLocked() { return stage_ == Stage::making || stage_ == Stage::made; }

void HostedWindow::overLocked() {
  if (windowLivesLocked()) stage_ = Stage::over;
}

// Waits until `host` is reaped, at most `bound`; whether it is.
bool HostedWindow::waitReapedLocked(const WindowProcess& host, std::chrono::steady_clock::duration bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (host.process != HostProcess::reaped)
    if (!cv_.waitUntil(mu_, deadline)) break;
  return host.process == HostProcess::reaped;
}

// A host standing by for the first show, once it has shown that it can (GTK and WebKit loaded,
// the display open); fails, and is ended, when it cannot.
Status HostedWindow::standByLocked() {
  Result<std::shared_ptr<WindowProcess>> started = spawnLocked();
  if (!started) return failure(started.error());
  host_ = *started;
  std::shared_ptr<WindowProcess> host = host_;
  auto deadline = std::chrono::steady_clock::now() + kHostShowBound;
  while (host->stage == HostStage::starting && host->process != HostProcess::reaped)
    if (!cv_.waitUntil(mu_, deadline)) break;
  if (host->stage != HostStage::starting) return {};
  endLocked(host);
  // The fallback line says it: a host that ended wrote why on its error output.
  return failure("");
}

// A host showing the window: the one standing by, or one still opening it, or else a new one.
// Fails when it ended or did not show the window in time (and then it is ended).
Status HostedWindow::showLocked() {
  if (host_ && host_->asked) endLocked(host_);
  if (!host_ || host_->process == HostProcess::reaped) {
    Result<std::shared_ptr<WindowProcess>> started = spawnLocked();
    if (!started) return failure(started.error());
    host_ = *started;
  }
  std::shared_ptr<WindowProcess> host = host_;
  if (host->stage < HostStage::opening) {
    if (!address_.empty()) {
      send(*host, std::string(wh::kLoad) + address_ + (pageGiven_ ? kShownAgainFragment : ""));
      pageGiven_ = true;
    }
    send(*host, wh::kOpen);
    host->stage = HostStage::opening;
  }
  auto deadline = std::chrono::steady_clock::now() + kHostShowBound;
  while (host->stage != HostStage::shown && host->process != HostProcess::reaped)
    if (!cv_.waitUntil(mu_, deadline)) break;
  if (host->stage == HostStage::shown) return {};
  bool late = host->process != HostProcess::reaped;
  endLocked(host);
  // A host that ended wrote why on its error output.
  if (!late) return failure("");
  return failure(formatMessage("window process did not show the window within %v s", {kHostShowBound.count()}));
}

// A new host with its end of the link as descriptor 3, and the thread that reads it.
Result<std::shared_ptr<WindowProcess>> HostedWindow::spawnLocked() {
  int pair[2];
  // Nothing to add to the fallback line: descriptors ran out.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return failure("");
  Result<pid_t> pid = startHost({std::string(wh::kWindow), dataFolder_}, pair[1]);
  ::close(pair[1]);
  if (!pid) {
    ::close(pair[0]);
    return failure(kLogNotStarted);
  }
  auto host = std::make_shared<WindowProcess>();
  host->pid = *pid;
  host->link = pair[0];
  std::thread(&HostedWindow::readHost, this, host).detach();
  return host;
}

// Asks the host to end (its link closes) without waiting.
void HostedWindow::stopLocked(WindowProcess& host) {
  if (host.asked || host.process == HostProcess::reaped) return;
  host.asked = true;
  ::shutdown(host.link, SHUT_RDWR);
}

// Ends the host and waits until it is reaped; a host that does not end in time is killed. By
// value: host_ may become the next host meanwhile.
void HostedWindow::endLocked(std::shared_ptr<WindowProcess> host) {
  stopLocked(*host);
  if (waitReapedLocked(*host, kHostEndBound)) return;
  if (host->process == HostProcess::running) ::kill(host->pid, SIGKILL);
  // A process the kernel cannot end (stuck in the kernel) is left to its reader.
  waitReapedLocked(*host, kHostEndBound);
}

// The user closed the window (or its host ended on its own while shown): to the tray, or the
// window's end. A host the client is ending already (hidden meanwhile) is not asked about.
void HostedWindow::closed(const std::shared_ptr<WindowProcess>& host) {
  DesktopEvents* events = nullptr;
  {
    MutexLock lock(mu_);
    if (host != host_ || host->asked) return;
    events = events_;
  }
  bool toTray = events->closeToTray();
  MutexLock lock(mu_);
  if (host != host_ || host->asked) return;
  if (toTray) stopLocked(*host);
  else overLocked();
  cv_.notifyAll();
}

// On a thread of its own: the host's lines until its link closes, then its exit.
void HostedWindow::readHost(std::shared_ptr<WindowProcess> host) {
  LineReader lines(host->link, kMaxLine);
  while (std::optional<std::string> line = lines.next()) {
    if (*line == wh::kClose) {
      closed(host);
      continue;
    }
    MutexLock lock(mu_);
    if (*line == wh::kStandingBy && host->stage == HostStage::starting) host->stage = HostStage::standingBy;
    else if (*line == wh::kReady) host->stage = HostStage::shown;
    else if (*line == wh::kDestroyed && host == host_ && !host->asked) overLocked();
    cv_.notifyAll();
  }
  // The stream ended, or the host sent what no host sends: either way it is to end. Not marked
  // as asked to: an end the client did not ask for is told apart below.
  ::shutdown(host->link, SHUT_RDWR);
  os::waitChildEnded(host->pid);
  {
    MutexLock lock(mu_);
    host->process = HostProcess::exited;
  }
  os::ChildEnd end = os::reapChild(host->pid);
  bool unasked = false, shown = false, made = false;
  {
    MutexLock lock(mu_);
    ::close(host->link);
    host->link = -1;
    host->process = HostProcess::reaped;
    unasked = !host->asked && windowLivesLocked();
    shown = host->stage == HostStage::shown;
    made = stage_ == Stage::made;
    cv_.notifyAll();
  }
  if (unasked) {
    // While the window is first made, its failure is the caller's to tell.
    if (made) logf("window process ended: %v", end.text());
    // Ended by itself while its window was up (it crashed, or was killed): like a close. Before
    // that, the show that opened it fails; standing by, the next show starts a new one.
    if (shown) closed(host);
  }
  // Hidden (or closed to the tray): the next host stands by. Not after a host that never
  // showed its window, which would only fail again.
  MutexLock lock(mu_);
  if (host != host_ || !shown || !windowLivesLocked()) return;
  Result<std::shared_ptr<WindowProcess>> next = spawnLocked();
  if (!next && !next.error().empty()) logLine(next.error());
  host_ = std::move(next).valueOr(nullptr);
}

}  // namespace vesk::client
