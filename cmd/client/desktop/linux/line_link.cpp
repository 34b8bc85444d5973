#include "cmd/client/desktop/linux/line_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::client {

void sendLine(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    if (std::size_t eol = pending_.find('\n'); eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    if (pending_.size() > maxLine_) return std::nullopt;
    char chunk[1024];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace vesk::client
