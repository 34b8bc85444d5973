#include "cmd/server/log_ring.h"

#include <vector>

#include "shell/json_writer.h"
#include "shell/text.h"
#include "shell/timefmt.h"

namespace vesk::server {

void LogRing::add(std::string_view message) {
  // The whole message is escaped and cut here as well, so no line of the ring can hold a line
  // break or grow past its bound, whatever a caller hands in.
  std::string text = loggedValue(message, kRingLineBytes - 9);
  MutexLock lock(mu_);
  // Stamped under the lock so the ring's order and its stamps agree.
  std::string line = clockNow();
  line.push_back(' ');
  line += text;
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  while (lines_.size() > kRingLines || bytes_ > kRingBytes) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
  ++version_;
}

std::uint64_t LogRing::version() {
  MutexLock lock(mu_);
  return version_;
}

bool LogRing::answerReady() { return answer_.ready({version(), 0}); }

std::shared_ptr<const std::string> LogRing::answer() {
  auto got = answer_.get({version(), 0}, [this](std::string& out) {
    // The ring is at most kRingBytes: copied under the lock, encoded outside it.
    std::vector<std::string> copy;
    std::uint64_t seen;
    std::size_t size = 0;
    {
      MutexLock lock(mu_);
      seen = version_;
      copy.assign(lines_.begin(), lines_.end());
      size = bytes_;
    }
    out.reserve(size + size / 4 + 3 * copy.size() + 32);
    JsonWriter w(out);
    w.beginMap().key("lines").beginArray();
    for (const auto& line : copy) w.value(line);
    w.endArray().member("ok", true).endObject();
    out.push_back('\n');
    return FlightStamp{seen, 0};
  });
  // Built on this thread, the answer fails only by an exception, which goes on to the caller.
  return std::move(got).value();
}

}  // namespace vesk::server
