#include "cmd/server/state.h"

#include <atomic>

#include "shell/timefmt.h"

namespace vesk::server {

Json sessionJson(const sessionInfo& s) {
  return Json::record({{"id", s.ID},
                       {"name", s.Name},
                       {"kind", s.Kind},
                       {"created_at", s.CreatedAt},
                       {"last_seen", s.LastSeen}});
}

void appendSessionJSON(std::string& out, const sessionInfo& s) {
  out += "{\"id\":";
  appendJSONString(out, s.ID);
  out += ",\"name\":";
  appendJSONString(out, s.Name);
  out += ",\"kind\":";
  appendJSONString(out, s.Kind);
  out += ",\"created_at\":";
  appendJSONString(out, s.CreatedAt);
  out += ",\"last_seen\":";
  appendJSONString(out, s.LastSeen);
  out.push_back('}');
}

void refreshWire(sessionInfo& s) {
  std::string out;
  out.reserve(96 + s.ID.size() + s.Name.size() + s.Kind.size() + s.CreatedAt.size() + s.LastSeen.size());
  appendSessionJSON(out, s);
  s.wire = std::make_shared<const std::string>(std::move(out));
}

void serverState::log(std::string_view message) {
  std::lock_guard<std::mutex> lock(mu);
  // Stamped under the lock so the ring's order and its stamps agree.
  std::string line = clockNow();
  line.push_back(' ');
  line.append(message);
  lines.push_back(std::move(line));
  while (lines.size() > kRingLines) lines.pop_front();
}

std::vector<std::string> serverState::logLines() {
  std::lock_guard<std::mutex> lock(mu);
  return {lines.begin(), lines.end()};
}

std::vector<sessionInfo> serverState::sessionList() {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<sessionInfo> out;
  out.reserve(sessions.size());
  for (const auto& entry : sessions) out.push_back(entry.second);
  return out;
}

std::size_t serverState::sessionCount() {
  std::lock_guard<std::mutex> lock(mu);
  return sessions.size();
}

std::shared_ptr<const std::string> serverState::sessionListAnswer() {
  // Under the lock only the records' encoded pieces are taken (a reference each); they are
  // joined outside it.
  std::vector<std::shared_ptr<const std::string>> pieces;
  std::size_t size = 0;
  std::uint64_t seen;
  std::shared_ptr<std::string> body;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (listAnswer_ && listAnswerVersion_ == version) return listAnswer_;
    seen = version;
    // A stale answer nobody is still sending is written over: a large table's answer is
    // megabytes, and fresh memory costs a page fault every 4 KB.
    // Only the lock hands the answer out, so a count of 1 seen here stays 1; the fence orders the
    // last sender's reads (it released its reference) before the writes below.
    if (listAnswer_ && listAnswer_.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      body = std::move(listAnswer_);
    }
    pieces.reserve(sessions.size());
    for (auto& entry : sessions) {
      if (!entry.second.wire) refreshWire(entry.second);
      size += entry.second.wire->size() + 1;
      pieces.push_back(entry.second.wire);
    }
  }
  // ...unless the table has shrunk a lot: then its memory goes back.
  if (!body || body->capacity() > 2 * size + 4096) body = std::make_shared<std::string>();
  body->clear();
  body->reserve(size + 32);
  *body = "{\"ok\":true,\"sessions\":[";
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) body->push_back(',');
    first = false;
    body->append(*piece);
  }
  *body += "]}\n";
  std::lock_guard<std::mutex> lock(mu);
  if (version == seen) {
    listAnswer_ = body;
    listAnswerVersion_ = seen;
  }
  return body;
}

serverState& theServerState() {
  static auto* state = new serverState;  // lives until the process ends, past every detached task
  return *state;
}

}  // namespace vesk::server
