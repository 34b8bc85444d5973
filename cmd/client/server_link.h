// Everything the client does towards a server: health probe, session create, heartbeat, the
// tries that bring a lost session back, disconnect and the local clean-up, over one kept
// connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/client/kernel_state.h"
#include "shell/http_json.h"
#include "shell/httpclient.h"
#include "shell/json.h"
#include "shell/mutex.h"
#include "shell/result.h"
#include "shell/timefmt.h"

namespace vesk::client {

// The typed address as a base address: trimmed, "http://" in front unless it has a scheme,
// no "/" at the end; blank gives the default server. A login in it is split off by the connect.
std::string normalizeServer(const std::string& typed);

// The "server" member of a connect body; "" when the body is not a JSON object or the member
// is not a string.
std::string readConnectBody(std::string_view body);

// The longest server address a connect takes (after trimming); a longer one is refused with
// kAddressTooLong and changes nothing.
inline constexpr std::size_t kServerAddressLimit = 2048;
inline constexpr const char* kAddressTooLong = "服务器地址过长: 最多 2048 字节";

// A password goes over plain http only to this machine: a connect with one to any other host is
// refused before anything is sent.
inline constexpr const char* kPasswordInClear = "拒绝以明文 http 发送密码: 非本机服务器请用 https:// 地址";

// The typed address taken apart: its shown form and login, or the text that refuses it.
Result<ServerAddress> parseServerAddress(const std::string& typed);

// "client-YYYYMMDD-hhmmss-" and 13 characters of base 32 (65 bits from the system's random
// source), so that no two clients make the same id, whatever their clocks say.
std::string sessionID(const LocalTime& lt);

// A server that lost its table (a restart) hears from its whole fleet within one heartbeat: each
// client creates its session again after a random part of this span, so the creates spread.
inline constexpr std::chrono::milliseconds kRecreateSpread{5000};

class ServerLink {
 public:
  // The kernel outlives the link.
  explicit ServerLink(KernelState& kernel, std::chrono::milliseconds recreateSpread = kRecreateSpread)
      : kernel_(kernel), recreateSpread_(recreateSpread) {}
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // The page's connect: a failure is shown at once and not retried.
  Json connect(const std::string& typed);
  // The client's own connect at start: a failure is retried like a lost session.
  void connectAtStart(const ServerAddress& server);
  Json disconnect();
  Json clean();

  // One step of the link, as the task takes it when it falls due: the heartbeat while connected,
  // the next try while reconnecting. A session the server no longer holds (expired, restarted) is
  // created again with the same id; one the console closed is given up.
  void beat();
  // Starts the task (once, by main), which lives as long as the process: a beat on a fixed 5-s
  // ticker from start-up while connected, each try when it falls due while reconnecting.
  void start();
  // The machine woke from sleep: the kept connection is dropped and the next beat or try goes now.
  void wake() EXCLUDES(mu_);

  HttpAgent& agent() { return agent_; }

 private:
  // A connect's two requests on a ticket; its reply for the page.
  Json runConnect(ConnectTicket ticket);
  // Asks the task to look at the record again.
  void poke(bool now) EXCLUDES(mu_);
  // Waits up to `span` (a wake cuts it short); false when the record no longer holds the job's
  // session afterwards.
  bool pauseFor(const LinkJob& job, std::chrono::milliseconds span) EXCLUDES(mu_);
  void loop() EXCLUDES(mu_);
  // A session no record holds any more, deleted in the background unless the record holds it.
  void deleteInBackground(const HeldSession& session, const char* why);

  KernelState& kernel_;
  const std::chrono::milliseconds recreateSpread_;
  HttpAgent agent_;
  Mutex mu_;
  CondVar cv_;
  bool poked_ GUARDED_BY(mu_) = false;
  bool now_ GUARDED_BY(mu_) = false;
};

}  // namespace vesk::client
