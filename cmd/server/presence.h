// The presence-session protocol: create, list, heartbeat and close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
struct CreateFields {
  std::string id;
  std::string name;
  std::string kind;
};
CreateFields readCreateBody(std::string_view body);

// What a path below "/api/presence/sessions/" asks for.
struct SessionPath {
  bool heartbeat = false;
  std::string id;
};
SessionPath splitSessionPath(std::string_view path);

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
struct CreateRefusal {
  int status;
  std::string text;
};

// Stores the session (id trimmed, generated when empty), logs it and returns the stored record;
// refuses a field over its bound (413), an id outside the safe set (400) and a new id when the
// table is full (503).
Result<SessionInfo, CreateRefusal> createSession(ServerState& state, const CreateFields& fields);

// What a heartbeat found: the session renewed; an id the table does not hold, whose client should
// create it again; an id the console disconnected recently, whose client should stay disconnected.
enum class HeartbeatResult { renewed, unknown, closed };
HeartbeatResult heartbeatSession(ServerState& state, const std::string& id);
// Removes the id when present, remembers the disconnect and logs the close either way.
void closeSession(ServerState& state, const std::string& id);
// Removes every session whose create or last heartbeat is state.idleLimit or more before now,
// logging each; the table is walked a slice at a time so the lock is never held for long. Returns
// how many went.
std::size_t expireSessions(ServerState& state, SteadyClock::time_point now);
// A thread of its own that runs expireSessions on state's clock every period, for ever.
void startSessionSweeper(ServerState& state, SteadyClock::duration period);

// A page of the list: at most limit records whose id is greater than `after`, and with a q, only
// those whose id or name holds it (ASCII letters in either case).
inline constexpr std::size_t kDefaultPageSize = 200;
inline constexpr std::size_t kMaxPageSize = 1000;
inline constexpr std::size_t kMaxFilterBytes = 256;
struct SessionQuery {
  bool paged = false;  // false: none of limit, after and q was given, and the whole list is asked for
  std::size_t limit = kDefaultPageSize;
  std::string after;
  std::string q;
};
// Reads limit, after and q from a request's raw query: names and values percent-decoded ('+' a
// space, a '%' without two hex digits kept as it is), the first of a repeated name counting, other
// names ignored. Refuses a limit that is not a whole number from 1 to kMaxPageSize and a q longer
// than kMaxFilterBytes, with a text naming the parameter.
Result<SessionQuery> readSessionQuery(std::string_view rawQuery);

// The filter of a page: true when the id or the name holds the text, ASCII letters compared
// without case. Linear in the record's length whatever the text (Knuth-Morris-Pratt).
class SessionMatcher {
 public:
  explicit SessionMatcher(std::string_view text);
  bool operator()(std::string_view id, std::string_view name) const { return holds(id) || holds(name); }
  bool holds(std::string_view haystack) const;

 private:
  std::string needle_;                 // folded to lower case
  std::vector<std::uint16_t> border_;  // per prefix of needle_, its longest proper border
};

// True when a GET of "/api/presence/sessions" is better answered off the I/O thread: the whole list
// when its kept answer is out of date, and a filtered page, which walks the whole table.
bool sessionListBlocks(ServerState& state, const Request& req);

// "/api/presence/sessions": GET lists (the whole table, or one page when the query asks for one),
// POST creates (the route serves those two only).
void handleSessions(ServerState& state, const Request& req, Response& res);
// "/api/presence/sessions/" and below: heartbeat on any method, DELETE closes; other methods on a
// session get 405 {"ok":false} from here, since what is served depends on the path.
void handleSessionPath(ServerState& state, const Request& req, Response& res);

}  // namespace vesk::server
