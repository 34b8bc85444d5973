// The presence-session protocol: create, list, heartbeat and close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/server/state.h"
#include "shell/answers.h"
#include "shell/request.h"
#include "shell/result.h"

namespace vesk::server {

// Base 36 with digits 0-9a-z, no sign or leading zeros.
std::string base36(std::uint64_t v);
// The id of a create that brought none: the current Unix time in nanoseconds, base 36.
std::string generatedId();

// The string members of a create body; anything unreadable counts as absent.
struct createFields {
  std::string id;
  std::string name;
  std::string kind;
};
createFields readCreateBody(std::string_view body);

// What a path below "/api/presence/sessions/" asks for.
struct sessionPath {
  bool heartbeat = false;
  std::string id;
};
sessionPath splitSessionPath(std::string_view path);

// Bounds of the table: a create past one is refused and stores nothing. The client sends an id of
// 22 bytes, its host name and "vesk-client"; the benchmark holds 100,000 sessions.
inline constexpr std::size_t kMaxSessionIdBytes = 128;
inline constexpr std::size_t kMaxSessionNameBytes = 256;
inline constexpr std::size_t kMaxSessionKindBytes = 64;
inline constexpr std::size_t kMaxSessions = 250000;

// Letters, digits and - _ . : @ only, and neither "." nor "..": such an id is one path segment that
// the heartbeat and close paths give back unchanged.
bool validSessionId(std::string_view id);

// Why a create was refused: the answer's status (400, 413, 503) and text.
struct refusal {
  int status;
  std::string text;
};

// Stores the session (id trimmed, generated when empty), logs it and returns the stored record;
// refuses a field over its bound (413), an id outside the safe set (400) and a new id when the
// table is full (503).
Result<sessionInfo, refusal> createSession(serverState& state, const createFields& fields);

// What a heartbeat found: the session renewed; an id the table does not hold, whose client should
// create it again; an id the console disconnected recently, whose client should stay disconnected.
enum class heartbeatResult { renewed, unknown, closed };
heartbeatResult heartbeatSession(serverState& state, const std::string& id);
// Removes the id when present, remembers the disconnect and logs the close either way.
void closeSession(serverState& state, const std::string& id);
// Removes every session whose create or last heartbeat is state.idleLimit or more before now,
// logging each; the table is walked a slice at a time so the lock is never held for long. Returns
// how many went.
std::size_t expireSessions(serverState& state, steadyClock::time_point now);
// A thread of its own that runs expireSessions on state's clock every period, for ever.
void startSessionSweeper(serverState& state, steadyClock::duration period);

// "/api/presence/sessions": GET lists, POST creates.
void handleSessions(serverState& state, const Request& req, Response& res);
// "/api/presence/sessions/" and below: heartbeat on any method, DELETE closes.
void handleSessionPath(serverState& state, const Request& req, Response& res);

}  // namespace vesk::server
