// Everything the client does towards a server: health probe, session create, heartbeat,
// disconnect and the local clean-up, with the page's three POST routes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/client/kernel_state.h"
#include "shell/answers.h"
#include "shell/credentials.h"
#include "shell/request.h"
#include "shell/router.h"
#include "shell/json.h"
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

// What a call wants of a 2xx answer: its first JSON value, only its status, or its first JSON
// object when there is one.
enum class ReplyUse { decode, statusOnly, objectIfAny };

// How a status outside 2xx fails a call: with the text "EOF", or with the status and its reason
// ("401 Unauthorized").
enum class BadStatus { eof, named };

// One request with a 4-second bound; `send` goes out as JSON, `login` as HTTP Basic. A status
// outside 2xx fails as `onBad` says. With ReplyUse::decode the answer's first JSON value is the result and must be an object
// or null; with ReplyUse::statusOnly the body is not waited for and the result is null; with
// ReplyUse::objectIfAny the body is read and the result is its object, or null for any other body.
Result<Json> httpJson(const std::string& method, const std::string& url, const Json* send, ReplyUse use,
                      const std::optional<BasicLogin>& login = std::nullopt, BadStatus onBad = BadStatus::eof);

// "client-YYYYMMDD-hhmmss".
std::string sessionID(const LocalTime& lt);

Json kernelConnect(KernelState& kernel, const std::string& typed);
Json kernelDisconnect(KernelState& kernel);
Json kernelClean(KernelState& kernel);

// One heartbeat tick: sends the heartbeat when connected with a session. A server that answers
// {"ok":false,"reason":"unknown"} no longer holds the session (expired, or restarted): it is
// created again with the same id, and a failed create is a failed heartbeat.
void heartbeatTick(KernelState& kernel);

// Registers "/api/client/status", "/api/client/connect", "/api/client/disconnect" and
// "/api/client/clean" on `kernel`, which outlives the router; the status asks `trayReady` for its
// "tray_ready".
void registerKernel(Router& router, KernelState& kernel, std::function<bool()> trayReady);

// Starts the heartbeat task on `kernel`, which ticks every 5 s for the life of the process; the
// kernel lives as long. Started once, by main.
void startHeartbeat(KernelState& kernel);

}  // namespace vesk::client
