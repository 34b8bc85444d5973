// The server's one state record: the presence-session table and the in-memory log ring,
// both behind one lock that is held only for the table or ring operation itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/json.h"

namespace vesk::server {

// One presence session, in the table and on the wire.
struct sessionInfo {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string CreatedAt;
  std::string LastSeen;
  // The record as the list sends it (appendSessionJSON), made again with every change, so that
  // listing a large table joins ready pieces instead of encoding every record.
  std::shared_ptr<const std::string> wire;
};

// The wire form: a record with its keys in field order.
Json sessionJson(const sessionInfo& s);
// The same record encoded straight onto out.
void appendSessionJSON(std::string& out, const sessionInfo& s);
// Sets s.wire from the record's fields.
void refreshWire(sessionInfo& s);

inline constexpr std::size_t kRingLines = 300;

struct serverState {
  std::mutex mu;
  std::unordered_map<std::string, sessionInfo> sessions;
  std::deque<std::string> lines;  // oldest first, never more than kRingLines

  // Appends "hh:mm:ss message" to the ring; takes the lock itself, so callers must not hold it.
  void log(std::string_view message);
  // Copies of the ring's lines, oldest first.
  std::vector<std::string> logLines();
  // Copies of every session record, in no defined order.
  std::vector<sessionInfo> sessionList();
  // The whole list answer ({"ok":true,"sessions":[...]} and a line feed). It is joined from the
  // records' pieces outside the lock and kept until the table next changes, so polls of an
  // unchanged table cost nothing but sending it.
  std::shared_ptr<const std::string> sessionListAnswer();
  // How many sessions the table holds.
  std::size_t sessionCount();

  // Bumped under the lock by every change of `sessions`.
  std::uint64_t version = 0;

 private:
  std::shared_ptr<std::string> listAnswer_;
  std::uint64_t listAnswerVersion_ = 0;
};

// The process-wide instance, created before the first request.
serverState& theServerState();

}  // namespace vesk::server
