#include "shell/os/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vesk::os {

std::string userCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg) return xdg[0] == '/' ? std::string(xdg) : std::string();
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.cache";
  return {};
}

std::string userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return xdg[0] == '/' ? std::string(xdg) : std::string();
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config";
  return {};
}

std::vector<std::string> systemConfigDirs() {
  std::vector<std::string> out;
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string list = dirs && *dirs ? dirs : "/etc/xdg";
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    std::string dir = list.substr(start, colon - start);
    // Relative entries are invalid for XDG and would depend on the working folder.
    if (!dir.empty() && dir[0] == '/') out.push_back(dir);
    start = colon + 1;
  }
  return out;
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// The temporary folder is shared by every user: the folder name carries our uid.
std::string tempCacheFolder() { return joinPath(tempDir(), "VESK-Shell-" + std::to_string(::geteuid())); }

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

std::string workingDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return {};
  return buf;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return failure("no folder named");
  if (isDirectory(path)) return {};
  std::string parent = dirName(path);
  // A parent that cannot be made shows in this folder's own failure.
  if (!parent.empty() && parent != path && !isDirectory(parent)) (void)makeDirs(parent);
  // Nothing we make here is for other users to read: caches, logs, the web engine's profile.
  if (::mkdir(path.c_str(), 0700) == 0 || isDirectory(path)) return {};
  return failure(path + ": cannot be made a folder");
}

Status makePrivateDir(const std::string& path) {
  if (path.empty()) return failure("no folder named");
  std::string parent = dirName(path);
  if (!parent.empty() && parent != path && !isDirectory(parent)) (void)makeDirs(parent);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return failure(path + ": cannot be made");
  // Checked on the opened folder itself, so a link or a swapped entry cannot pass.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure(path + ": not a folder");
  struct stat st{};
  bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  ::close(fd);
  if (!ours) return failure(path + ": not ours alone");
  return {};
}

}  // namespace vesk::os
