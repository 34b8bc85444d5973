/*
 * Reads and replaces small files through POSIX descriptors. A read checks and drains one
 * descriptor under a size bound; a replacement is written and synced under a temporary name,
 * renamed over the target, and then its folder is synced. Failure texts that quote errno are built
 * before any later call can change it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/os/files.h"
#include "shell/os/paths.h"

namespace vesk::os {

namespace {

std::string why(const std::string& path, const char* what) { return path + ": " + what + ": " + std::strerror(errno); }

bool writeAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take fewer bytes than asked: after 3000 of 5000, the next pass sends 2000 from
    // offset 3000.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::optional<std::string>> readSmallFile(const std::string& path, std::size_t limit) {
  // With O_NOFOLLOW a link as the last path part fails to open, and is reported as a failure, not
  // as a missing file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failure(why(path, "cannot be opened"));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failure(path + ": not a regular file");
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto f = failure(why(path, "cannot be read"));
      ::close(fd);
      return f;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so out passes the limit by at most 4096 bytes; a file of exactly
    // limit bytes is accepted.
    if (out.size() > limit) {
      ::close(fd);
      return failure(path + ": larger than " + std::to_string(limit) + " bytes");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Status replaceFileContent(const std::string& path, const std::string& content) {
  auto made = tempPathBeside(path);
  if (!made) return failure(made.error());
  const std::string& temp = *made;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(why(temp, "cannot be made"));
  // Synced before the rename, or a crash could leave the final name on incomplete data.
  bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
  std::string fault = ok ? std::string() : why(temp, "cannot be written");
  if (::close(fd) != 0 && ok) ok = false, fault = why(temp, "cannot be closed");
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false, fault = why(path, "cannot be replaced");
  if (!ok) {
    ::unlink(temp.c_str());
    return failure(fault);
  }
  // The rename itself made durable: the folder's entry.
  std::string dir = dirName(path);
  if (int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

}  // namespace vesk::os
