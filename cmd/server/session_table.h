// The presence-session table: the records by id in a hash map, whose own order the list answer
// keeps, an ordered index of the same ids that pages walk, and a version that every change
// moves on. Every change goes through here, so the index always names exactly the map's records
// and no change can leave the version behind. Not locked: its owner (Presence) holds the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/server/session_record.h"

namespace vesk::server {

class SessionTable {
 public:
  using Map = std::unordered_map<std::string, SessionInfo>;
  using Entry = Map::value_type;

  // Orders entries by id in byte order, and looks them up by any id text. The entries are the
  // map's nodes, which never move while they live (a rehash relinks them), so no id is copied.
  struct ById {
    using is_transparent = void;
    bool operator()(const Entry* a, const Entry* b) const { return a->first < b->first; }
    bool operator()(const Entry* a, std::string_view b) const { return std::string_view(a->first) < b; }
    bool operator()(std::string_view a, const Entry* b) const { return a < std::string_view(b->first); }
  };
  using Index = std::set<const Entry*, ById>;

  std::size_t size() const { return map_.size(); }
  bool contains(const std::string& id) const { return map_.contains(id); }
  const SessionInfo* find(const std::string& id) const;
  // Bumped by every change of a record or of the set of ids.
  std::uint64_t version() const { return version_; }

  // Stores rec under its id, over a record of the same id; its wire piece is made when missing.
  void put(SessionInfo rec);
  // The id's last sighting renewed (and its piece made again); false when the id is not held.
  bool renew(const std::string& id, std::string lastSeen, SteadyClock::time_point seenAt);
  // Removes the id's record; false when there was none.
  bool erase(const std::string& id);
  // Removes the records of the hash buckets [from, from + count) that `gone` picks, adding their
  // ids to removed; returns the bucket the next slice starts at, bucketCount() when none is left.
  // Erasing never rehashes, so bucket numbers stay valid from one slice to the next.
  std::size_t eraseInBuckets(std::size_t from, std::size_t count, const std::function<bool(const SessionInfo&)>& gone,
                             std::vector<std::string>& removed);
  std::size_t bucketCount() const { return map_.bucket_count(); }

  // The ids in ascending byte order.
  const Index& ordered() const { return index_; }
  // Every record's wire piece, in the map's order.
  std::vector<std::shared_ptr<const std::string>> pieces() const;

 private:
  Map map_;
  Index index_;
  std::uint64_t version_ = 0;
};

}  // namespace vesk::server
