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

std::shared_ptr<const std::string> serverState::sessionListAnswer() {
  std::vector<sessionInfo> copy;
  std::uint64_t seen;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (listAnswer_ && listAnswerVersion_ == version) return listAnswer_;
    seen = version;
    copy.reserve(sessions.size());
    for (const auto& entry : sessions) copy.push_back(entry.second);
  }
  auto body = std::make_shared<std::string>();
  body->reserve(copy.size() * 192 + 64);
  *body = "{\"ok\":true,\"sessions\":[";
  bool first = true;
  for (const auto& record : copy) {
    if (!first) body->push_back(',');
    first = false;
    appendSessionJSON(*body, record);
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
