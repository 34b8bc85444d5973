#include "cmd/server/recent_closes.h"

#include <iterator>

namespace vesk::server {

void RecentCloses::dropOld(SteadyClock::time_point now) {
  while (!order_.empty() && (order_.size() > most_ || now - order_.front().second >= window_)) {
    index_.erase(order_.front().first);
    order_.pop_front();
  }
}

void RecentCloses::remember(const std::string& id, SteadyClock::time_point now) {
  forget(id);
  order_.emplace_back(id, now);
  auto last = std::prev(order_.end());
  index_.emplace(last->first, last);
  dropOld(now);
}

void RecentCloses::forget(const std::string& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  auto node = it->second;
  index_.erase(it);
  order_.erase(node);
}

bool RecentCloses::contains(const std::string& id, SteadyClock::time_point now) {
  dropOld(now);
  return index_.contains(id);
}

}  // namespace vesk::server
