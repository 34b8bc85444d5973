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
inline constexpr std::size_t kMaxSessionIdBytes = 256;
inline constexpr std::size_t kMaxSessionNameBytes = 256;
inline constexpr std::size_t kMaxSessionKindBytes = 256;
inline constexpr std::size_t kMaxSessions = 250000;

// Why a create was refused: the answer's status (413, 503) and text.
struct refusal {
  int status;
  std::string text;
};

// Stores the session (id trimmed, generated when empty), logs it and returns the stored record;
// refuses a field over its bound (413) and a new id when the table is full (503).
Result<sessionInfo, refusal> createSession(serverState& state, const createFields& fields);
// Renews LastSeen; false when the id is not in the table.
bool heartbeatSession(serverState& state, const std::string& id);
// Removes the id when present and logs the close either way.
void closeSession(serverState& state, const std::string& id);

// "/api/presence/sessions": GET lists, POST creates.
void handleSessions(serverState& state, const Request& req, Response& res);
// "/api/presence/sessions/" and below: heartbeat on any method, DELETE closes.
void handleSessionPath(serverState& state, const Request& req, Response& res);

}  // namespace vesk::server
