// The ids the console disconnected lately, so that their clients stay disconnected instead of
// creating their sessions again: bounded in count and in age. Not locked: Presence holds the lock.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cmd/server/session_record.h"

namespace vesk::server {

class RecentCloses {
 public:
  RecentCloses(SteadyClock::duration window, std::size_t most) : window_(window), most_(most) {}

  // Remembers the id as closed now (moving it to the newest when it is already there).
  void remember(const std::string& id, SteadyClock::time_point now);
  // Forgets the id, created again.
  void forget(const std::string& id);
  // True when the id was closed within the window.
  bool contains(const std::string& id, SteadyClock::time_point now);

 private:
  void dropOld(SteadyClock::time_point now);

  SteadyClock::duration window_;
  std::size_t most_;
  // Oldest first, and where each id sits in that order.
  std::list<std::pair<std::string, SteadyClock::time_point>> order_;
  std::unordered_map<std::string_view, decltype(order_)::iterator> index_;
};

}  // namespace vesk::server
