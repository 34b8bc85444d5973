// The two ends of the link between the client and its window process (window_host.h): lines of
// text over a stream socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::client {

// Sends `text` and a line end; a peer that is gone is not an error here (its reader finds out).
// Never raises SIGPIPE.
void sendLine(int fd, std::string_view text);

// Reads `fd` a line at a time.
class LineReader {
 public:
  LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {}
  // The next line without its end; nullopt once the stream has ended, failed, or brought more
  // than `maxLine` bytes without a line end (not our peer).
  std::optional<std::string> next();

 private:
  int fd_;
  std::size_t maxLine_;
  std::string pending_;
};

}  // namespace vesk::client
