#include "cmd/client/server_link.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "cmd/client/kernel_state.h"
#include "shell/httpclient.h"
#include "shell/json_members.h"
#include "shell/log.h"
#include "shell/protocol.h"
#include "shell/text.h"
#include "shell/os/program.h"

// Late outcomes: a request's result is stored only while the record still describes the request
// it came from. A connect applies its outcome only if `generation`, `serverURL` and `session` are
// what they were when it began, so the last connect started wins and a disconnect or clean made
// meanwhile is not undone. A heartbeat applies its outcome only while the record is still
// connected with the session and address it was sent for, so a heartbeat for an old session
// never touches a newer one. Dropped outcomes record no event; disconnect and clean always apply.
// A dropped connect still made a session on its server: that one is deleted (deleteInBackground),
// and so is the session a successful connect replaces.

namespace vesk::client {

namespace {

constexpr auto kRequestBound = std::chrono::seconds(4);
constexpr auto kHeartbeatEvery = std::chrono::seconds(5);

const char* kindName(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Bool:
      return "bool";
    case Json::Kind::Int:
    case Json::Kind::UInt:
    case Json::Kind::Double:
      return "number";
    case Json::Kind::String:
      return "string";
    case Json::Kind::Array:
      return "array";
    default:
      return "value";
  }
}

struct ConnectStart {
  std::string base;
  std::optional<BasicLogin> login;
  std::string heldSession;
  std::string heldBase;  // where heldSession lives
  std::optional<BasicLogin> heldLogin;
  std::uint64_t generation;
};

// Under the lock: true when nothing has replaced the record since the connect began.
bool stillCurrent(const KernelState& kernel, const ConnectStart& c) {
  return kernel.generation == c.generation && kernel.serverURL == c.base && kernel.session == c.heldSession;
}

Json connectFailed(KernelState& kernel, const ConnectStart& c, const std::string& text, const std::string& eventText) {
  bool applied = false;
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    if (stillCurrent(kernel, c)) {
      kernel.state = ConnectionState::error;
      kernel.lastError = text;
      applied = true;
    }
  }
  if (applied) kernel.event(eventText);
  return Json::map({{"ok", false}, {"error", text}});
}

// A session that no record holds any more (made by a connect that something newer overtook, or
// replaced by a newer connect) would live on the server with no heartbeat: it is deleted in the
// background, unless the record holds that very session (a newer connect to the same server in
// the same second made the same id). A newer connect still under way may be about to make that
// id, so its outcome is awaited first (it ends within its two bounded requests). `why` opens the
// log line. The task counts itself among the kernel's watchers while it reads the record, so the
// record is not destroyed under it.
void deleteInBackground(KernelState& kernel, const std::string& base, const std::optional<BasicLogin>& login,
                        const std::string& id, const char* why) {
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    ++kernel.watchers;
  }
  auto run = [&kernel, base, login, id, why] {
    const auto giveUp = std::chrono::steady_clock::now() + 2 * kRequestBound + std::chrono::seconds(1);
    bool held;
    {
      std::unique_lock<std::mutex> lock(kernel.mu);
      while (true) {
        held = kernel.session == id && kernel.serverURL == base;
        if (held || kernel.state != ConnectionState::connecting || std::chrono::steady_clock::now() > giveUp) break;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock.lock();
      }
      // Signalled under the lock: once it is released the record may be gone.
      --kernel.watchers;
      kernel.watchersDone.notify_all();
    }
    if (held) return;
    auto deleted = httpJson("DELETE", base + protocol::SessionPath(id), nullptr, ReplyUse::statusOnly, login);
    if (!deleted)
      logf("%s: delete of session %s on %s failed: %v", why, loggedValue(id), loggedValue(base),
           loggedValue(deleted.error()));
    else
      logf("%s: session %s on %s deleted", why, loggedValue(id), loggedValue(base));
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // no thread to be had: still bounded by the request time-out
  }
}

// A fixed ticker from start-up; a tick that falls due while a heartbeat runs is skipped. Nothing
// a tick meets (no descriptors, no memory) ends the task: that tick is lost, the next one runs.
void heartbeatLoop(KernelState& kernel) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  for (long long k = 1;; ++k) {
    std::this_thread::sleep_until(start + kHeartbeatEvery * k);
    try {
      heartbeatTick(kernel);
    } catch (...) {
    }
    while (start + kHeartbeatEvery * (k + 1) <= clock::now()) ++k;
  }
}

Json sessionBody(const std::string& id) {
  return Json::record({{"id", id}, {"kind", "vesk-client"}, {"name", os::hostName()}});
}

// The server's word that it does not hold the session; a plain {"ok":false} (a session the
// console disconnected) is not that.
bool unknownSession(const Json& answer) {
  const Json* ok = answer.isObject() ? answer.find("ok") : nullptr;
  const Json* reason = answer.isObject() ? answer.find("reason") : nullptr;
  return ok && ok->isBool() && !ok->boolean() && reason && reason->isString() && reason->str() == "unknown";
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

Result<Json> httpJson(const std::string& method, const std::string& url, const Json* send, ReplyUse use,
                      const std::optional<BasicLogin>& login, BadStatus onBad) {
  HttpCall call;
  call.method = method;
  call.url = url;
  if (send) call.body = encodeJson(*send);
  call.timeout = kRequestBound;
  call.readBody = use != ReplyUse::statusOnly;
  // A failed status is "EOF" whatever follows: its body is never waited for.
  call.bodyOnlyOn2xx = true;
  call.login = login;
  auto answer = httpCall(call);
  if (!answer) return failure(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    if (onBad == BadStatus::eof) return failure("EOF");
    std::string named = std::to_string(answer->status);
    if (!answer->reason.empty()) named += " " + loggedValue(answer->reason, 128);
    return failure(named);
  }
  if (use == ReplyUse::statusOnly) return Json();
  auto value = decodeFirstJson(answer->body);
  if (use == ReplyUse::objectIfAny) return value && value->isObject() ? std::move(value).value() : Json();
  if (!value) return value;
  if (!value->isObject() && !value->isNull())
    return failure(std::string("json: cannot unmarshal ") + kindName(*value) + " into an object");
  return value;
}

std::string sessionID(const LocalTime& lt) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "client-%04d%02d%02d-%02d%02d%02d", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                lt.second);
  return buf;
}

namespace {

// True for an address that would carry a login over plain http to another machine.
bool passwordInClear(const AddressLogin& a) {
  if (!a.login) return false;
  auto url = parseURL(a.shown);
  return url && sendsLoginInClear(*url);
}

}  // namespace

Json kernelConnect(KernelState& kernel, const std::string& typed) {
  // Every status answer and event line would carry it.
  if (trimSpace(typed).size() > kServerAddressLimit) return Json::map({{"ok", false}, {"error", kAddressTooLong}});
  const std::string full = normalizeServer(typed);
  // A malformed login is refused before anything is stored: the address would show its password.
  auto address = splitLogin(full);
  if (!address) return Json::map({{"ok", false}, {"error", address.error()}});
  const bool refused = passwordInClear(*address);
  ConnectStart c;
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    // The shown form of the current address (after a reload the page has nothing else) stands
    // for it with the password already held.
    if (full == kernel.serverURL && kernel.login) address->login = kernel.login;
    c.heldBase = kernel.sessionServer;
    c.heldLogin = kernel.sessionLogin;
    kernel.state = ConnectionState::connecting;
    kernel.serverURL = address->shown;
    kernel.login = refused ? std::nullopt : address->login;
    kernel.lastError.clear();
    c.base = kernel.serverURL;
    c.login = kernel.login;
    c.heldSession = kernel.session;
    c.generation = ++kernel.generation;
  }
  kernel.event("connecting to " + loggedValue(c.base));
  if (refused) return connectFailed(kernel, c, kPasswordInClear, "connect failed");

  auto health = httpJson("GET", c.base + std::string(protocol::kHealth), nullptr, ReplyUse::decode, c.login, BadStatus::named);
  if (!health) return connectFailed(kernel, c, "服务器不可达: " + health.error(), "connect failed");

  std::string id = sessionID(localTime(std::time(nullptr)));
  Json body = sessionBody(id);
  if (auto created = httpJson("POST", c.base + std::string(protocol::kSessions), &body, ReplyUse::decode, c.login); !created)
    return connectFailed(kernel, c, "会话创建失败: " + created.error(), "session create failed");

  std::string now = rfc3339Now();
  bool applied = false;
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    if (stillCurrent(kernel, c)) {
      kernel.state = ConnectionState::connected;
      kernel.session = id;
      kernel.sessionServer = c.base;
      kernel.sessionLogin = c.login;
      kernel.createdAt = now;
      kernel.lastSeen = now;
      kernel.confirmedAt = std::chrono::steady_clock::now();
      kernel.lastError.clear();
      applied = true;
    }
  }
  if (applied) {
    kernel.event("session accepted: " + id);
    // The session this one replaces would otherwise stay on its server for good.
    if (!c.heldSession.empty() && !c.heldBase.empty() && (c.heldSession != id || c.heldBase != c.base))
      deleteInBackground(kernel, c.heldBase, c.heldLogin, c.heldSession, "replaced session");
  } else {
    deleteInBackground(kernel, c.base, c.login, id, "overtaken connect");
  }
  return Json::map({{"ok", true}, {"session", id}, {"health", std::move(health).value()}});
}

Json kernelDisconnect(KernelState& kernel) {
  std::string session, base;
  std::optional<BasicLogin> login;
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    session = kernel.session;
    base = kernel.serverURL;
    login = kernel.login;
  }
  if (!session.empty())
    (void)httpJson("DELETE", base + protocol::SessionPath(session), nullptr, ReplyUse::statusOnly, login);
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = ConnectionState::disconnected;
    kernel.session.clear();
    ++kernel.generation;
  }
  kernel.event("disconnected");
  return Json::map({{"ok", true}});
}

Json kernelClean(KernelState& kernel) {
  std::lock_guard<std::mutex> lock(kernel.mu);
  kernel.session.clear();
  kernel.state = ConnectionState::disconnected;
  kernel.lastError.clear();
  kernel.events.clear();
  ++kernel.generation;
  return Json::map({{"ok", true}});
}

void heartbeatTick(KernelState& kernel) {
  ConnectionState state;
  std::string base, session;
  std::optional<BasicLogin> login;
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    state = kernel.state;
    base = kernel.serverURL;
    login = kernel.login;
    session = kernel.session;
  }
  if (session.empty() || state != ConnectionState::connected) return;
  auto stillHeld = [&] {
    return kernel.state == ConnectionState::connected && kernel.session == session && kernel.serverURL == base;
  };
  auto beat =
      httpJson("POST", base + protocol::heartbeatPath(session), nullptr, ReplyUse::objectIfAny, login);
  kernel.heartbeats.fetch_add(1, std::memory_order_relaxed);
  bool recreate = beat && unknownSession(*beat);
  if (recreate) {
    {
      std::lock_guard<std::mutex> lock(kernel.mu);
      if (!stillHeld()) return;
    }
    Json body = sessionBody(session);
    if (auto created = httpJson("POST", base + std::string(protocol::kSessions), &body, ReplyUse::decode, login); !created)
      beat = failure(created.error());
  }
  if (!beat) kernel.heartbeatFailures.fetch_add(1, std::memory_order_relaxed);
  std::string now = rfc3339Now();
  bool lost = false;
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    if (!stillHeld()) return;
    if (!beat) {
      kernel.state = ConnectionState::disconnected;
      kernel.session.clear();
      kernel.lastError = "心跳失败: " + beat.error();
      lost = true;
    } else {
      kernel.lastSeen = now;
      kernel.confirmedAt = std::chrono::steady_clock::now();
    }
  }
  if (lost)
    kernel.event("heartbeat lost");
  else if (recreate)
    kernel.event("session re-created: " + loggedValue(session));
}

void registerKernel(Router& router, KernelState& kernel, std::function<bool()> trayReady) {
  auto status = [&kernel, trayReady = std::move(trayReady)](const Request&, Response& res) {
    writeJson(res, kernelStatus(kernel, trayReady()));
  };
  auto connect = [&kernel](const Request& req, Response& res) {
    writeJson(res, kernelConnect(kernel, readConnectBody(req.body)));
  };
  auto disconnect = [&kernel](const Request&, Response& res) { writeJson(res, kernelDisconnect(kernel)); };
  auto clean = [&kernel](const Request&, Response& res) { writeJson(res, kernelClean(kernel)); };
  router.handle("/api/client/status", status, Blocking::No);
  router.handle("/api/client/connect", connect, Blocking::Yes).only({"POST"});
  router.handle("/api/client/disconnect", disconnect, Blocking::Yes).only({"POST"});
  router.handle("/api/client/clean", clean, Blocking::No).only({"POST"});
}

void startHeartbeat(KernelState& kernel) {
  std::thread([&kernel] { heartbeatLoop(kernel); }).detach();
}

}  // namespace vesk::client
