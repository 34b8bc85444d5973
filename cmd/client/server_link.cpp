#include "cmd/client/server_link.h"

#include <chrono>
#include <random>
#include <system_error>
#include <thread>

#include "shell/json_members.h"
#include "shell/log.h"
#include "shell/os/program.h"
#include "shell/os/random.h"
#include "shell/protocol.h"
#include "shell/text.h"

namespace vesk::client {

namespace {

constexpr auto kRequestBound = std::chrono::milliseconds(4000);
constexpr auto kHeartbeatEvery = std::chrono::seconds(5);

Json sessionBody(const std::string& id) {
  return Json::record({{"id", id}, {"kind", "vesk-client"}, {"name", os::hostName()}});
}

// What a 2xx heartbeat answer says of the session: held (any answer but "ok": false), gone from
// the server's table ("reason": "unknown": create it again), or ended there (the console closed
// it; an answer without a reason, from a server that tells no more, is taken the same way, so a
// refusal is never beaten against for ever).
enum class BeatAnswer { held, unknown, ended };

BeatAnswer readBeatAnswer(const Json& answer) {
  const Json* ok = answer.isObject() ? answer.find("ok") : nullptr;
  if (!ok || !ok->isBool() || ok->boolean()) return BeatAnswer::held;
  const Json* reason = answer.find("reason");
  if (reason && reason->isString() && reason->str() == "unknown") return BeatAnswer::unknown;
  return BeatAnswer::ended;
}

// True for an address that would carry a login over plain http to another machine.
bool passwordInClear(const ServerAddress& a) {
  if (!a.login) return false;
  auto url = parseURL(a.shown);
  return url && sendsLoginInClear(*url);
}

JsonCall callTo(const std::string& method, const ServerAddress& server, std::string path, ReplyUse use) {
  JsonCall c;
  c.method = method;
  c.url = server.shown + path;
  c.use = use;
  c.login = server.login;
  c.timeout = kRequestBound;
  return c;
}

}  // namespace

std::string readConnectBody(std::string_view body) {
  return std::move(readStringMembers(body, {"server"})[0]);
}

std::string normalizeServer(const std::string& typed) {
  std::string s(trimSpace(typed));
  if (s.empty()) return kDefaultServer;
  if (s.rfind("http://", 0) != 0 && s.rfind("https://", 0) != 0) s.insert(0, "http://");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Result<ServerAddress> parseServerAddress(const std::string& typed) {
  // Every status answer and event line would carry it.
  if (trimSpace(typed).size() > kServerAddressLimit) return failure(kAddressTooLong);
  // A malformed login is refused before anything is stored: the address would show its password.
  auto split = splitLogin(normalizeServer(typed));
  if (!split) return failure(split.error());
  return ServerAddress{split->shown, split->login};
}

std::string sessionID(const LocalTime& lt) {
  static constexpr char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
  unsigned char bytes[9];
  if (!os::randomBytes(bytes, sizeof bytes)) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string tail;
  unsigned acc = 0, bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5 && tail.size() < 13) {
      bits -= 5;
      tail.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  char head[32];
  std::snprintf(head, sizeof head, "client-%04d%02d%02d-%02d%02d%02d-", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                lt.second);
  return head + tail;
}

Json ServerLink::connect(const std::string& typed) {
  auto parsed = parseServerAddress(typed);
  if (!parsed) return Json::map({{"ok", false}, {"error", parsed.error()}});
  ServerAddress server = std::move(*parsed);
  // The shown form of the current address (after a reload the page has nothing else) stands for
  // it with the password already held.
  const ServerAddress current = kernel_.address();
  if (server.shown == current.shown && current.login) server.login = current.login;
  const bool refused = passwordInClear(server);
  if (refused) server.login.reset();
  ConnectTicket ticket = kernel_.beginConnect(server, false);
  if (refused) {
    kernel_.connectFailed(ticket, kPasswordInClear, "connect failed");
    return Json::map({{"ok", false}, {"error", kPasswordInClear}});
  }
  return runConnect(std::move(ticket));
}

void ServerLink::connectAtStart(const ServerAddress& server) {
  ConnectTicket ticket = kernel_.beginConnect(server, true);
  if (passwordInClear(server)) {
    kernel_.connectFailed(ticket, kPasswordInClear, "connect failed");
    return;
  }
  auto run = [this, ticket]() mutable {
    runConnect(std::move(ticket));
    poke(false);
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();
  }
}

Json ServerLink::runConnect(ConnectTicket t) {
  auto health = httpJson(agent_, [&] {
    JsonCall c = callTo("GET", t.server, std::string(protocol::kHealth), ReplyUse::decode);
    c.onBad = BadStatus::named;
    return c;
  }());
  if (!health) {
    const std::string text = "服务器不可达: " + health.error();
    kernel_.connectFailed(t, text, "connect failed");
    return Json::map({{"ok", false}, {"error", text}});
  }
  if (t.id.empty()) t.id = sessionID(localTime(std::time(nullptr)));
  Json body = sessionBody(t.id);
  JsonCall create = callTo("POST", t.server, std::string(protocol::kSessions), ReplyUse::decode);
  create.send = &body;
  if (auto created = httpJson(agent_, create); !created) {
    const std::string text = "会话创建失败: " + created.error();
    kernel_.connectFailed(t, text, "session create failed");
    return Json::map({{"ok", false}, {"error", text}});
  }
  if (kernel_.accepted(t, t.id)) {
    // The session this one replaces would otherwise stay on its server for good.
    if (t.replaced && (t.replaced->id != t.id || t.replaced->server != t.server))
      deleteInBackground(*t.replaced, "replaced session");
  } else {
    deleteInBackground(HeldSession{t.id, t.server}, "overtaken connect");
  }
  return Json::map({{"ok", true}, {"session", t.id}, {"health", std::move(health).value()}});
}

Json ServerLink::disconnect() {
  if (auto ended = kernel_.disconnect())
    (void)httpJson(agent_, callTo("DELETE", ended->server, protocol::SessionPath(ended->id), ReplyUse::statusOnly));
  kernel_.event("disconnected");
  poke(false);
  return Json::map({{"ok", true}});
}

Json ServerLink::clean() {
  kernel_.clean();
  poke(false);
  return Json::map({{"ok", true}});
}

void ServerLink::beat() {
  const LinkJob job = kernel_.job();
  if (job.kind == LinkJob::Kind::none) return;
  if (job.kind == LinkJob::Kind::connect) {
    runConnect(kernel_.retryTicket(job));
    return;
  }
  const HeldSession& s = job.session;
  auto answer = httpJson(agent_, callTo("POST", s.server, protocol::heartbeatPath(s.id), ReplyUse::objectIfAny));
  kernel_.heartbeats.fetch_add(1, std::memory_order_relaxed);
  bool recreated = false;
  if (answer) {
    switch (readBeatAnswer(*answer)) {
      case BeatAnswer::held:
        break;
      case BeatAnswer::ended:
        kernel_.closedByServer(job);
        return;
      case BeatAnswer::unknown: {
        if (!pauseFor(job, std::chrono::milliseconds(static_cast<std::int64_t>(
                               static_cast<double>(recreateSpread_.count()) * kernel_.draw()))))
          return;
        Json body = sessionBody(s.id);
        JsonCall create = callTo("POST", s.server, std::string(protocol::kSessions), ReplyUse::decode);
        create.send = &body;
        if (auto created = httpJson(agent_, create); !created)
          answer = failure(created.error());
        else
          recreated = true;
        break;
      }
    }
  }
  if (!answer) {
    kernel_.heartbeatFailures.fetch_add(1, std::memory_order_relaxed);
    kernel_.beatFailed(job, answer.error());
    return;
  }
  kernel_.beatSucceeded(job, recreated);
}

void ServerLink::poke(bool now) {
  MutexLock lock(mu_);
  poked_ = true;
  now_ = now_ || now;
  cv_.notifyAll();
}

bool ServerLink::pauseFor(const LinkJob& job, std::chrono::milliseconds span) {
  if (span.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + span;
    MutexLock lock(mu_);
    while (!now_ && cv_.waitUntil(mu_, until)) {
    }
  }
  return kernel_.holds(job);
}

void ServerLink::wake() {
  agent_.forget();
  kernel_.retryNow();
  poke(true);
}

// Nothing a step meets (no descriptors, no memory) ends the task: that step is lost, the next
// one runs.
void ServerLink::loop() {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  long long tick = 1;
  for (;;) {
    const LinkJob job = kernel_.job();
    const SteadyTime due =
        job.retryAt ? *job.retryAt : start + std::chrono::duration_cast<clock::duration>(kHeartbeatEvery * tick);
    bool now = false;
    {
      MutexLock lock(mu_);
      while (!poked_ && cv_.waitUntil(mu_, due)) {
      }
      now = now_;
      poked_ = now_ = false;
    }
    if (!now && clock::now() < due) continue;  // the record changed: look again
    try {
      beat();
    } catch (...) {
    }
    // A tick that fell due while a step ran is skipped.
    while (start + kHeartbeatEvery * tick <= clock::now()) ++tick;
  }
}

void ServerLink::start() {
  std::thread([this] { loop(); }).detach();
}

// A session that no record holds any more (made by a connect that something newer overtook, or
// replaced by a newer connect) would live on the server with no heartbeat: it is deleted in the
// background, unless the record holds that very session. A newer connect still under way may be
// about to make that id, so its outcome is awaited first (it ends within its two bounded
// requests). `why` opens the log line. The task counts itself among the kernel's watchers while
// it reads the record, so the record is not destroyed under it; it sends on a connection of its
// own, as the link may be gone by then.
void ServerLink::deleteInBackground(const HeldSession& session, const char* why) {
  kernel_.addWatcher();
  KernelState& kernel = kernel_;
  auto run = [&kernel, session, why] {
    const auto giveUp = std::chrono::steady_clock::now() + 2 * kRequestBound + std::chrono::seconds(1);
    KernelState::Holding h;
    while (true) {
      h = kernel.holding(session.id, session.server.shown);
      if (h.held || !h.connecting || std::chrono::steady_clock::now() > giveUp) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kernel.dropWatcher();
    if (h.held) return;
    HttpAgent agent;
    auto deleted =
        httpJson(agent, callTo("DELETE", session.server, protocol::SessionPath(session.id), ReplyUse::statusOnly));
    if (!deleted)
      logf("%s: delete of session %s on %s failed: %v", why, loggedValue(session.id), loggedValue(session.server.shown),
           loggedValue(deleted.error()));
    else
      logf("%s: session %s on %s deleted", why, loggedValue(session.id), loggedValue(session.server.shown));
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // no thread to be had: still bounded by the request time-out
  }
}

}  // namespace vesk::client
