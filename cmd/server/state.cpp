#include "cmd/server/state.h"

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

void serverState::appendSessionRecords(std::string& out) {
  // Copied under the lock, written after it: no answer is ever encoded while the lock is held.
  std::vector<sessionInfo> copy = sessionList();
  out.reserve(out.size() + copy.size() * 192 + 64);
  bool first = true;
  for (const auto& record : copy) {
    if (!first) out.push_back(',');
    first = false;
    appendSessionJSON(out, record);
  }
}

serverState& theServerState() {
  static auto* state = new serverState;  // lives until the process ends, past every detached task
  return *state;
}

}  // namespace vesk::server
