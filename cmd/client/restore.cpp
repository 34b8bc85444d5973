#include "cmd/client/restore.h"

#include <chrono>
#include <string>

#include "shell/httpclient.h"
#include "shell/json.h"
#include "shell/os/tcp_owner.h"
#include "shell/protocol.h"

namespace vesk::client {

namespace {

constexpr int kProbePorts = 8;
constexpr auto kHealthBound = std::chrono::milliseconds(350);
// The hand-over POST gets a bound of its own, so a hung program on a probed port cannot stall start-up.
constexpr auto kShowBound = std::chrono::seconds(2);

}  // namespace

bool restoreExisting(std::int64_t basePort) {
  for (std::int64_t i = 0; i < kProbePorts; ++i) {
    if (basePort > 65535 - i || basePort < 1 - i) continue;  // no such port (and no overflow)
    std::int64_t p = basePort + i;
    // Another user's program there could answer like a client and keep ours from ever starting.
    if (!os::loopbackListenerIsOurs(static_cast<int>(p))) continue;
    std::string base = "http://127.0.0.1:" + std::to_string(p);

    HttpCall health;
    health.url = base + std::string(protocol::kHealth);
    health.timeout = kHealthBound;
    auto h = httpCall(health);
    if (!h) continue;
    auto parsed = decodeFirstJson(h->body);
    const Json* mode = parsed && parsed->isObject() ? parsed->find("mode") : nullptr;
    if (!mode || !mode->isString() || mode->str() != "client") continue;

    HttpCall show;
    show.method = "POST";
    show.url = base + "/api/tray/show";
    show.timeout = kShowBound;
    show.readBody = false;
    auto s = httpCall(show);
    if (s && s->status == 200) return true;
  }
  return false;
}

}  // namespace vesk::client
