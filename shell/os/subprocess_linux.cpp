#include "shell/os/subprocess.h"
#include "shell/os/subprocess_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "shell/os/paths.h"

extern char** environ;

namespace vesk::os {

namespace {

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The child's standard handles: input from the null device, output to `out` (the null device
// when -1), errors to the null device. Sockets are not close-on-exec: the child gets nothing else.
struct ChildHandles {
  posix_spawn_file_actions_t actions;
  explicit ChildHandles(int out) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  ~ChildHandles() { posix_spawn_file_actions_destroy(&actions); }
  ChildHandles(const ChildHandles&) = delete;
  ChildHandles& operator=(const ChildHandles&) = delete;
};

// Starts the program with those handles; `flags` are posix_spawn's (a session or a process group
// of its own). -1 when it did not start.
pid_t spawn(const std::string& exe, const std::string& program, const std::vector<std::string>& args, int out,
            short flags, bool searchPath) {
  ChildHandles handles(out);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, flags);
  if (flags & POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&attr, 0);
  auto argv = argvOf(program, args);
  pid_t pid = -1;
  int rc = searchPath ? posix_spawnp(&pid, exe.c_str(), &handles.actions, &attr, argv.data(), environ)
                      : posix_spawn(&pid, exe.c_str(), &handles.actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// PATH, or the C library's default search path when it is unset (as posix_spawnp would use).
std::string searchPath() {
  if (const char* p = std::getenv("PATH")) return p;
  size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string out(n, '\0');
  ::confstr(_CS_PATH, out.data(), n);
  out.resize(n - 1);
  return out;
}

using DeadlineClock = std::chrono::steady_clock;

// Reads the pipe into `out` until every writer has closed it; the fault that stopped it early
// (the deadline, a failed read, output past the cap), if any.
std::optional<RunFault> pumpOutput(int pipe, std::string& out, DeadlineClock::time_point deadline) {
  char buf[8192];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - DeadlineClock::now());
    if (left.count() <= 0) return RunFault::timedOut;
    pollfd p{pipe, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return RunFault::readFailed;
    }
    if (n == 0) continue;
    ssize_t got = ::read(pipe, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return RunFault::readFailed;
    }
    if (got == 0) return std::nullopt;
    if (out.size() + static_cast<size_t>(got) > kMaxCapturedOutput) return RunFault::tooLarge;
    out.append(buf, static_cast<size_t>(got));
  }
}

// Waits for the program to end, killing its process group first when `fault` says the run is
// over, or when it outlives the deadline after closing its output (then `fault` becomes
// timedOut). Its wait status.
int reap(pid_t pid, std::optional<RunFault>& fault, DeadlineClock::time_point deadline) {
  if (fault) ::kill(-pid, SIGKILL);
  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, fault ? 0 : WNOHANG);
    if (w == pid) return status;
    if (w < 0 && errno != EINTR) return status;
    if (w == 0) {
      auto left = deadline - DeadlineClock::now();
      if (left <= std::chrono::milliseconds(0)) {
        fault = RunFault::timedOut;
        ::kill(-pid, SIGKILL);
        continue;
      }
      std::this_thread::sleep_for(std::min<DeadlineClock::duration>(left, std::chrono::milliseconds(5)));
    }
  }
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args, bool searchPath) {
  // Its own session keeps terminal signals aimed at us away from the browser.
  pid_t pid = spawn(program, program, args, -1, POSIX_SPAWN_SETSID, searchPath);
  if (pid < 0) return failure(program + ": could not be started");
  // Nobody waits for the browser; a detached reaper only keeps it from lingering as a zombie.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::string lookPath(const std::string& program, const std::string& pathList) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return program;
  for (size_t i = 0; i <= pathList.size();) {
    size_t j = pathList.find(':', i);
    if (j == std::string::npos) j = pathList.size();
    std::string dir = pathList.substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string file = joinPath(dir, program);
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0)
      return file;
  }
  return {};
}

Result<ProgramRun> runCapture(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds bound) {
  // Looked up here, not by posix_spawnp, which would try the current folder for an empty entry.
  std::string exe = lookPath(program, searchPath());
  if (exe.empty()) return runFailure(RunFault::notFound, program, bound);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return runFailure(RunFault::notStarted, program, bound);
  // A process group of its own, so a run that is killed takes anything it started with it.
  pid_t pid = spawn(exe, program, args, fds[1], POSIX_SPAWN_SETPGROUP, false);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return runFailure(RunFault::notStarted, program, bound);
  }
  auto deadline = DeadlineClock::now() + bound;
  ProgramRun r;
  std::optional<RunFault> fault = pumpOutput(fds[0], r.out, deadline);
  ::close(fds[0]);
  int status = reap(pid, fault, deadline);
  if (fault) return runFailure(*fault, program, bound);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

namespace {

// The caller's descriptors as the child gets them: each copied first to a number above every
// target, close-on-exec, so that the copy to its target is never a no-op that keeps the flag.
struct PassedCopies {
  std::vector<PassedDescriptor> copies;  // ours: the copy; as: its number in the child
  ~PassedCopies() {
    for (const auto& c : copies) ::close(c.ours);
  }
};

}  // namespace

Result<pid_t> startChild(const std::string& file, const std::vector<std::string>& argv,
                         const std::vector<PassedDescriptor>& passed) {
  int top = 2;
  for (const auto& p : passed) {
    if (p.as < 3) return failure(file + ": descriptor " + std::to_string(p.as) + " is a standard one");
    for (const auto& q : passed)
      if (&q != &p && q.as == p.as) return failure(file + ": descriptor " + std::to_string(p.as) + " given twice");
    top = std::max(top, p.as);
  }
  PassedCopies held;
  for (const auto& p : passed) {
    int copy = ::fcntl(p.ours, F_DUPFD_CLOEXEC, top + 1);
    if (copy < 0) return failure(file + ": descriptor " + std::to_string(p.ours) + ": " + std::strerror(errno));
    held.copies.push_back({copy, p.as});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (const auto& c : held.copies) posix_spawn_file_actions_adddup2(&actions, c.ours, c.as);
  // Between the targets nothing of ours stays open either.
  for (int fd = 3; fd < top; ++fd) {
    bool target = std::any_of(passed.begin(), passed.end(), [fd](const PassedDescriptor& p) { return p.as == fd; });
    if (!target) posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, top + 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, file.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return failure(file + ": could not be started: " + std::strerror(rc));
  return pid;
}

std::string ChildEnd::text() const {
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit status " + std::to_string(exitCode);
}

void waitChildEnded(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

ChildEnd reapChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {WEXITSTATUS(status), 0};
}

}  // namespace vesk::os
