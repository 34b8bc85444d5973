// The server's in-memory log behind "/api/server/logs": the newest lines, bounded in count and in
// bytes, and their answer encoded once per version of the ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "shell/mutex.h"
#include "shell/single_flight.h"

namespace vesk::server {

// The ring's bounds: lines, bytes of one line, bytes of all lines together.
inline constexpr std::size_t kRingLines = 300;
inline constexpr std::size_t kRingLineBytes = 1024;
inline constexpr std::size_t kRingBytes = 128 * 1024;

class LogRing {
 public:
  // Appends "hh:mm:ss message", the message escaped and cut as loggedValue does to fit
  // kRingLineBytes, dropping the oldest lines past either bound. Callers still pass each caller
  // value through loggedValue, for its own cap.
  void add(std::string_view message) EXCLUDES(mu_);
  // {"lines":[...],"ok":true} and a line feed, oldest line first; kept until the ring changes.
  std::shared_ptr<const std::string> answer() EXCLUDES(mu_);
  // True while the kept answer shows the ring as it is (sending it costs nothing to build).
  bool answerReady() EXCLUDES(mu_);

 private:
  std::uint64_t version() EXCLUDES(mu_);

  Mutex mu_;
  std::deque<std::string> lines_ GUARDED_BY(mu_);  // oldest first, within kRingLines and kRingBytes
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t version_ GUARDED_BY(mu_) = 0;
  SingleFlight<std::string> answer_{{.recycle = true}};
};

}  // namespace vesk::server
