#include "cmd/server/session_table.h"

namespace vesk::server {

const SessionInfo* SessionTable::find(const std::string& id) const {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second;
}

void SessionTable::put(SessionInfo rec) {
  if (!rec.wire) refreshWire(rec);
  ++version_;
  if (auto it = map_.find(rec.id); it != map_.end()) {
    it->second = std::move(rec);  // the key and its index entry stay
    return;
  }
  std::string id = rec.id;
  auto made = map_.emplace(std::move(id), std::move(rec));
  try {
    index_.insert(&*made.first);
  } catch (...) {
    map_.erase(made.first);  // neither holds the id, as before
    throw;
  }
}

bool SessionTable::renew(const std::string& id, std::string lastSeen, SteadyClock::time_point seenAt) {
  auto it = map_.find(id);
  if (it == map_.end()) return false;
  it->second.lastSeen = std::move(lastSeen);
  it->second.seenAt = seenAt;
  refreshWire(it->second);
  ++version_;
  return true;
}

bool SessionTable::erase(const std::string& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return false;
  index_.erase(&*it);
  map_.erase(it);
  ++version_;
  return true;
}

std::size_t SessionTable::eraseInBuckets(std::size_t from, std::size_t count,
                                         const std::function<bool(const SessionInfo&)>& gone,
                                         std::vector<std::string>& removed) {
  const std::size_t buckets = map_.bucket_count();
  const std::size_t end = from + count < buckets ? from + count : buckets;
  const std::size_t before = removed.size();
  for (std::size_t bucket = from; bucket < end; ++bucket)
    for (auto it = map_.begin(bucket); it != map_.end(bucket); ++it)
      if (gone(it->second)) removed.push_back(it->first);
  for (std::size_t i = before; i < removed.size(); ++i) erase(removed[i]);
  return end;
}

std::vector<std::shared_ptr<const std::string>> SessionTable::pieces() const {
  std::vector<std::shared_ptr<const std::string>> out;
  out.reserve(map_.size());
  for (const auto& entry : map_) out.push_back(entry.second.wire);
  return out;
}

}  // namespace vesk::server
