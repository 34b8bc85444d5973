#include "cmd/server/report.h"

#include <ctime>

#include "shell/json_writer.h"
#include "shell/timefmt.h"

namespace vesk::server {

std::shared_ptr<const std::string> Report::answer() {
  const FlightStamp want{presence_.version(), static_cast<std::int64_t>(std::time(nullptr))};
  auto got = answer_.get(want, [this](std::string& out) {
    const std::time_t started = std::time(nullptr);
    const std::string generatedAt = rfc3339(localTime(started));
    const Json host = host_.summary();
    const GpuAnswerPtr gpus = gpus_.read();
    const SessionPieces taken = presence_.pieces();
    readyBuffer(out, sessionArrayBytes(taken.pieces) + gpus->body.size() + 1024);
    JsonWriter w(out);
    w.beginMap().member("generated_at", generatedAt).key("gpus").raw(gpus->json()).key("host").tree(host);
    w.member("ok", true).key("sessions");
    writeSessionArray(w, taken.pieces);
    w.endObject();
    out.push_back('\n');
    return FlightStamp{taken.version, static_cast<std::int64_t>(started)};
  });
  // Built on this thread, the answer fails only by an exception, which goes on to the caller.
  return std::move(got).value();
}

}  // namespace vesk::server
