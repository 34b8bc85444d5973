#include "shell/os/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace vesk::os {

Result<std::intptr_t> openLogFile(const std::string& path) {
  // A planted link must not turn our log lines into writes to another file.
  // Others have no business reading what callers made us log.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(path + ": cannot be opened");
  ::dup2(fd, 2);
  return std::intptr_t{fd};
}

std::uint64_t fileSize(std::intptr_t file) {
  struct stat st{};
  if (file < 0 || ::fstat(static_cast<int>(file), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Status replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return failure(from + ": cannot be renamed to " + to);
}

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
