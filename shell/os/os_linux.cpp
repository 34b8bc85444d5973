#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "shell/os.h"

extern char** environ;

namespace vesk::os {

std::string userCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg) return xdg[0] == '/' ? std::string(xdg) : std::string();
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.cache";
  return {};
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string startPath() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return {};
  buf[n] = '\0';
  return std::string(buf);  // up to the first NUL: argv[0]
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd = workingDir();
  if (cwd.empty()) return {};
  std::string rest = path;
  while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  if (rest.empty() || rest == ".") return cwd;
  return joinPath(cwd, rest);
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool makeDirs(const std::string& path) {
  if (path.empty()) return false;
  if (isDirectory(path)) return true;
  std::string parent = dirName(path);
  if (!parent.empty() && parent != path && !isDirectory(parent)) makeDirs(parent);
  // Nothing we make here is for other users to read: caches, logs, the web engine's profile.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return isDirectory(path);
}

// The temporary folder is shared by every user: the folder name carries our uid.
std::string tempCacheFolder() { return joinPath(tempDir(), "VESK-Shell-" + std::to_string(::geteuid())); }

bool makePrivateDir(const std::string& path) {
  if (path.empty()) return false;
  std::string parent = dirName(path);
  if (!parent.empty() && parent != path && !isDirectory(parent)) makeDirs(parent);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Checked on the opened folder itself, so a link or a swapped entry cannot pass.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  ::close(fd);
  return ours;
}

std::vector<std::string> commandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string workingDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return {};
  return buf;
}

namespace {

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

bool startDetached(const std::string& program, const std::vector<std::string>& args, bool searchPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Sockets are not close-on-exec; the child gets nothing but its three standard handles.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session keeps terminal signals aimed at us away from the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto argv = argvOf(program, args);
  pid_t pid = -1;
  int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                      : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Nobody waits for the browser; a detached reaper only keeps it from lingering as a zombie.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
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

namespace {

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

}  // namespace

Result<programRun> runCapture(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds bound) {
  // Looked up here, not by posix_spawnp, which would try the current folder for an empty entry.
  std::string exe = lookPath(program, searchPath());
  if (exe.empty()) return runFailure(runFault::notFound, program, bound);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return runFailure(runFault::notStarted, program, bound);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Sockets are not close-on-exec; the child gets nothing but its three standard handles.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so a run that is killed takes anything it started with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  auto argv = argvOf(program, args);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return runFailure(runFault::notStarted, program, bound);
  }
  programRun r;
  bool timedOut = false, readFailed = false, tooLarge = false;
  auto deadline = std::chrono::steady_clock::now() + bound;
  char buf[8192];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      readFailed = true;
      break;
    }
    if (n == 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      readFailed = true;
      break;
    }
    if (got == 0) break;
    if (r.out.size() + static_cast<size_t>(got) > kMaxCapturedOutput) {
      tooLarge = true;
      break;
    }
    r.out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  bool killed = timedOut || readFailed || tooLarge;
  if (killed) ::kill(-pid, SIGKILL);
  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      // Output closed but the process lingers: give it until the bound, then kill it.
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) {
        timedOut = killed = true;
        ::kill(-pid, SIGKILL);
        continue;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
    }
  }
  if (timedOut) return runFailure(runFault::timedOut, program, bound);
  if (tooLarge) return runFailure(runFault::tooLarge, program, bound);
  if (readFailed) return runFailure(runFault::readFailed, program, bound);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

bool loopbackListenerIsOurs(int port) {
  std::string tables;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    tables.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return loopbackListenersAllOf(tables, port, ::geteuid());
}

void limitHeap() {
  // Two arenas: the I/O thread and the rest rarely allocate at once, and contention is cheap
  // next to the resident memory each extra arena keeps.
  mallopt(M_ARENA_MAX, 2);
}

void exitNow(int code) { ::_exit(code); }

bool isWindows() { return false; }

std::tm utcCalendar(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

std::tm localCalendar(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::intptr_t openLogFile(const std::string& path) {
  // A planted link must not turn our log lines into writes to another file.
  // Others have no business reading what callers made us log.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  ::dup2(fd, 2);
  return fd;
}

std::uint64_t fileSize(std::intptr_t file) {
  struct stat st{};
  if (file < 0 || ::fstat(static_cast<int>(file), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool replaceFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

void writeFully(std::intptr_t file, std::string_view text) {
  int fd = file >= 0 ? static_cast<int>(file) : 2;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void closeFile(std::intptr_t file) {
  if (file >= 0) ::close(static_cast<int>(file));
}

}  // namespace vesk::os
