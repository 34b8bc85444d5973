#include "cmd/server/session_record.h"

namespace vesk::server {

Json sessionJson(const SessionInfo& s) {
  return Json::record({{"id", s.id},
                       {"name", s.name},
                       {"kind", s.kind},
                       {"created_at", s.createdAt},
                       {"last_seen", s.lastSeen}});
}

void appendSessionJson(std::string& out, const SessionInfo& s) {
  JsonWriter(out)
      .beginRecord()
      .member("id", s.id)
      .member("name", s.name)
      .member("kind", s.kind)
      .member("created_at", s.createdAt)
      .member("last_seen", s.lastSeen)
      .endObject();
}

void refreshWire(SessionInfo& s) {
  std::string out;
  out.reserve(96 + s.id.size() + s.name.size() + s.kind.size() + s.createdAt.size() + s.lastSeen.size());
  appendSessionJson(out, s);
  s.wire = std::make_shared<const std::string>(std::move(out));
}

void writeSessionArray(JsonWriter& w, const std::vector<SessionPiece>& pieces) {
  w.beginArray();
  for (const auto& piece : pieces) w.raw(*piece);
  w.endArray();
}

std::size_t sessionArrayBytes(const std::vector<SessionPiece>& pieces) {
  std::size_t size = 2;
  for (const auto& piece : pieces) size += piece->size() + 1;
  return size;
}

void readyBuffer(std::string& out, std::size_t size) {
  if (out.capacity() > 2 * size + 4096) std::string().swap(out);
  out.clear();
  out.reserve(size);
}

}  // namespace vesk::server
