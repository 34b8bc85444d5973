/*
 * Keeps client sessions alive by heartbeat and drops them on close or after too long a silence. A
 * create checks its fields, builds the whole record and only then takes the lock to store it;
 * heartbeats renew that record, and a background thread walks the table for quiet ones. The table
 * and the remembered closes share one lock, so a heartbeat sees both in one state. Log lines are
 * written with that lock released.
 */
#include "cmd/server/presence.h"

#include <thread>

#include "cmd/server/session_ids.h"
#include "shell/deadline.h"
#include "shell/text.h"

namespace vesk::server {

// The closes are sized from options_, not from the parameter, which has been moved from by then;
// options_ must therefore stay declared before closes_.
Presence::Presence(LogRing& log, PresenceOptions options)
    : log_(log), options_(std::move(options)), closes_(options_.recentCloseWindow, options_.recentCloseCount) {}

Result<SessionInfo, CreateRefusal> Presence::create(const CreateFields& fields) {
  std::string id(trimSpace(fields.id));
  struct Bound {
    const char* field;
    std::string_view value;
    std::size_t cap;
  };
  // The refusal names the field, never its value: the value is what was too large.
  for (const Bound& b : {Bound{"id", id, kMaxSessionIdBytes}, Bound{"name", fields.name, kMaxSessionNameBytes},
                         Bound{"kind", fields.kind, kMaxSessionKindBytes}}) {
    if (b.value.size() > b.cap) {
      log_.add(std::string("[PRESENCE] session refused: ") + b.field + " too long");
      return failureOf(
          CreateRefusal{413, std::string("session ") + b.field + " is longer than " + std::to_string(b.cap) + " bytes"});
    }
  }
  // A generated id passes the same check below as one a client sent.
  if (id.empty()) id = generatedId();
  if (!validSessionId(id)) {
    log_.add("[PRESENCE] session " + loggedValue(id) + " refused: id not allowed");
    return failureOf(CreateRefusal{400, "session id may hold only letters, digits, '-', '_', '.', ':' and '@', "
                                  "and may not be \".\" or \"..\""});
  }
  std::string stamp = options_.stamp();
  SessionInfo rec{id, fields.name, fields.kind, stamp, stamp, nullptr, options_.clock()};
  // Done before the record is stored, because page reads hand out its wire piece as it stands.
  refreshWire(rec);
  bool stored = false;
  {
    MutexLock lock(mu_);
    // A full table still takes a create that replaces one of its records.
    stored = table_.size() < kMaxSessions || table_.contains(id);
    if (stored) {
      table_.put(rec);
      // Without this, a session created again after a close and later expired would be told
      // "closed" instead of "unknown".
      closes_.forget(id);
    }
  }
  if (!stored) {
    log_.add("[PRESENCE] session " + loggedValue(id) + " refused: table full");
    return failureOf(CreateRefusal{503, "session table is full (" + std::to_string(kMaxSessions) + " sessions)"});
  }
  log_.add("[PRESENCE] session " + loggedValue(id) + " accepted");
  return rec;
}

HeartbeatResult Presence::heartbeat(const std::string& id) {
  std::string stamp = options_.stamp();
  auto now = options_.clock();
  MutexLock lock(mu_);
  // The table is asked first: a remembered close counts only when no session holds the id.
  if (table_.renew(id, std::move(stamp), now)) return HeartbeatResult::renewed;
  return closes_.contains(id, now) ? HeartbeatResult::closed : HeartbeatResult::unknown;
}

void Presence::close(const std::string& id) {
  auto now = options_.clock();
  {
    // Both steps share one hold; a heartbeat between them would get "unknown" and its client would
    // create the session again.
    MutexLock lock(mu_);
    table_.erase(id);
    // Only an id a create could have stored is remembered: the rest cannot heartbeat a session.
    if (id.size() <= kMaxSessionIdBytes && validSessionId(id)) closes_.remember(id, now);
  }
  log_.add("[PRESENCE] session " + loggedValue(id) + " closed");
}

// A session renewed during the walk has seenAt later than now, so its difference is negative and
// it stays.
std::size_t Presence::expire(SteadyClock::time_point now) {
  // A rehash between slices may make this walk miss a record; the next walk takes it.
  const auto quiet = [&](const SessionInfo& s) { return now - s.seenAt >= options_.idleLimit; };
  std::size_t expired = 0;
  for (std::size_t bucket = 0;;) {
    std::vector<std::string> gone;
    {
      MutexLock lock(mu_);
      // The bucket count is read afresh under each hold, since creates may grow the table between
      // slices.
      if (bucket >= table_.bucketCount()) break;
      bucket = table_.eraseInBuckets(bucket, options_.expirySliceBuckets, quiet, gone);
    }
    for (const auto& id : gone) log_.add("[PRESENCE] session " + loggedValue(id) + " expired");
    expired += gone.size();
  }
  return expired;
}

Status Presence::startSweeper(SteadyClock::duration period) {
  return runDetached([this, period] {
    for (;;) {
      // Sleeping comes first, so with a 30 s period and a 10 minute limit a silent session is
      // picked up about 10.5 minutes after its last heartbeat at the latest.
      std::this_thread::sleep_for(period);
      expire(now());
    }
  });
}

std::size_t Presence::count() {
  MutexLock lock(mu_);
  return table_.size();
}

std::uint64_t Presence::version() {
  MutexLock lock(mu_);
  return table_.version();
}

}  // namespace vesk::server
