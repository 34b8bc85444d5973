// One presence session: the record the table holds, and its form on the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "shell/json.h"
#include "shell/json_writer.h"

namespace vesk::server {

using SteadyClock = std::chrono::steady_clock;

struct SessionInfo {
  std::string id;
  std::string name;
  std::string kind;
  std::string createdAt;
  std::string lastSeen;
  // The record as the list sends it (appendSessionJson), made again with every change, so that
  // listing a large table joins ready pieces instead of encoding every record.
  std::shared_ptr<const std::string> wire;
  // When the create or the latest heartbeat came, on the clock that expiry compares with.
  SteadyClock::time_point seenAt{};
};

// The wire form: a record with its keys in field order.
Json sessionJson(const SessionInfo& s);
// The same record encoded straight onto out.
void appendSessionJson(std::string& out, const SessionInfo& s);
// Sets s.wire from the record's fields.
void refreshWire(SessionInfo& s);

// Records as the answers that list them carry them: their wire pieces, joined into one array.
using SessionPiece = std::shared_ptr<const std::string>;
void writeSessionArray(JsonWriter& w, const std::vector<SessionPiece>& pieces);
// The bytes of that array.
std::size_t sessionArrayBytes(const std::vector<SessionPiece>& pieces);
// Empties out for an answer of about `size` bytes; a buffer much larger than that (the table has
// shrunk a lot) gives its memory back first.
void readyBuffer(std::string& out, std::size_t size);

}  // namespace vesk::server
