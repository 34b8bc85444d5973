// The presence sessions clients hold: create, heartbeat, close and expiry over the table and the
// recent disconnects, behind one private lock held only for the table operation itself, and what
// the routes read of them (the list answer, pages, the records' pieces).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/server/log_ring.h"
#include "cmd/server/recent_closes.h"
#include "cmd/server/session_record.h"
#include "cmd/server/session_table.h"
#include "shell/mutex.h"
#include "shell/result.h"
#include "shell/single_flight.h"
#include "shell/timefmt.h"

namespace vesk::server {

// Sessions the table holds at most: a create of a new id past it is refused. The benchmark holds
// 100,000.
inline constexpr std::size_t kMaxSessions = 250000;
// How long a session lives without a heartbeat, and how long and how many ids the console
// disconnected are remembered (their clients stay disconnected instead of creating again).
inline constexpr std::chrono::minutes kSessionIdleLimit{10};
inline constexpr std::chrono::hours kRecentCloseWindow{1};
inline constexpr std::size_t kRecentCloses = 10000;

struct PresenceOptions {
  // The clock of expiry and of remembered disconnects, and the wall-clock text of created_at and
  // last_seen; tests move both by hand.
  std::function<SteadyClock::time_point()> clock = [] { return SteadyClock::now(); };
  std::function<std::string()> stamp = [] { return rfc3339Now(); };
  SteadyClock::duration idleLimit = kSessionIdleLimit;
  SteadyClock::duration recentCloseWindow = kRecentCloseWindow;
  std::size_t recentCloseCount = kRecentCloses;
  // Records a filtered page copies per hold of the lock, and hash buckets an expiry walk looks at
  // per hold (a few thousand records, well under a millisecond).
  std::size_t filterSlice = 1024;
  std::size_t expirySliceBuckets = 4096;
};

// The string members of a create body.
struct CreateFields {
  std::string id;
  std::string name;
  std::string kind;
};

// Why a create was refused: the answer's status (400, 413, 503) and text.
struct CreateRefusal {
  int status;
  std::string text;
};

// What a heartbeat found: the session renewed; an id the table does not hold, whose client should
// create it again; an id the console disconnected recently, whose client should stay disconnected.
enum class HeartbeatResult { renewed, unknown, closed };

// The records' pieces and the table's version they belong to.
struct SessionPieces {
  std::vector<SessionPiece> pieces;
  std::uint64_t version = 0;
};

// One page of the table: records in ascending id order, as the list sends them, and the counts
// the page answer carries.
struct SessionPage {
  std::vector<SessionPiece> pieces;
  std::size_t total = 0;    // sessions in the table
  std::size_t matched = 0;  // of those, the ones the filter keeps (all of them without one)
};
// Which records a filtered page keeps, by id and name.
using SessionFilter = std::function<bool(std::string_view id, std::string_view name)>;

class Presence {
 public:
  Presence(LogRing& log, PresenceOptions options = {});

  // Stores the session (id trimmed, generated when empty), logs it and returns the stored record;
  // refuses a field over its bound (413), an id outside the safe set (400) and a new id when the
  // table is full (503).
  Result<SessionInfo, CreateRefusal> create(const CreateFields& fields) EXCLUDES(mu_);
  HeartbeatResult heartbeat(const std::string& id) EXCLUDES(mu_);
  // Removes the id when present, remembers the disconnect and logs the close either way.
  void close(const std::string& id) EXCLUDES(mu_);
  // Removes every session whose create or last heartbeat is the idle limit or more before now,
  // logging each; the table is walked a slice at a time so the lock is never held for long.
  // Returns how many went.
  std::size_t expire(SteadyClock::time_point now) EXCLUDES(mu_);
  // A thread of its own that expires sessions on the options' clock every period, for ever; the
  // presence must outlive it (the program's parts are never destroyed).
  Status startSweeper(SteadyClock::duration period);
  SteadyClock::time_point now() const { return options_.clock(); }

  std::size_t count() EXCLUDES(mu_);
  std::uint64_t version() EXCLUDES(mu_);
  // Every record's piece, taken under the lock; encoding them into an answer happens outside it.
  SessionPieces pieces() EXCLUDES(mu_);
  // The whole list answer ({"ok":true,"sessions":[...]} and a line feed), joined from the records'
  // pieces outside the lock and kept until the table next changes, so polls of an unchanged table
  // cost nothing but sending it.
  std::shared_ptr<const std::string> listAnswer() EXCLUDES(mu_);
  // True while the kept list answer shows the table as it is.
  bool listAnswerReady() EXCLUDES(mu_);
  // At most limit records whose id is greater than `after` in byte order (every id when after is
  // empty). Without a filter: one walk of the index from `after`, under the lock for that walk
  // only, so its cost does not grow with the table. With one: a walk of the whole index a slice at
  // a time; under the lock only the slice's ids and names are copied out, the filter runs on the
  // copies with the lock let go (heartbeats get it between slices), and the records the page takes
  // are fetched under the next hold, if they are still there and still pass. A change between
  // slices counts as made before or after the walk, by where its id lies.
  SessionPage page(std::string_view after, std::size_t limit, const SessionFilter& keep = {}) EXCLUDES(mu_);

 private:
  SessionPage filteredPage(std::string_view after, std::size_t limit, const SessionFilter& keep) EXCLUDES(mu_);

  LogRing& log_;
  const PresenceOptions options_;
  Mutex mu_;
  SessionTable table_ GUARDED_BY(mu_);
  RecentCloses closes_ GUARDED_BY(mu_);
  SingleFlight<std::string> listAnswer_{{.recycle = true}};
};

}  // namespace vesk::server
