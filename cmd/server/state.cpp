#include "cmd/server/state.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "shell/text.h"
#include "shell/timefmt.h"

namespace vesk::server {

Json sessionJson(const SessionInfo& s) {
  return Json::record({{"id", s.id},
                       {"name", s.name},
                       {"kind", s.kind},
                       {"created_at", s.createdAt},
                       {"last_seen", s.lastSeen}});
}

void appendSessionJson(std::string& out, const SessionInfo& s) {
  out += "{\"id\":";
  appendJsonString(out, s.id);
  out += ",\"name\":";
  appendJsonString(out, s.name);
  out += ",\"kind\":";
  appendJsonString(out, s.kind);
  out += ",\"created_at\":";
  appendJsonString(out, s.createdAt);
  out += ",\"last_seen\":";
  appendJsonString(out, s.lastSeen);
  out.push_back('}');
}

void refreshWire(SessionInfo& s) {
  std::string out;
  out.reserve(96 + s.id.size() + s.name.size() + s.kind.size() + s.createdAt.size() + s.lastSeen.size());
  appendSessionJson(out, s);
  s.wire = std::make_shared<const std::string>(std::move(out));
}

void SessionTable::insert_or_assign(const std::string& id, SessionInfo rec) {
  if (auto it = map_.find(id); it != map_.end()) {
    it->second = std::move(rec);  // the key and its index entry stay
    return;
  }
  emplace(id, std::move(rec));
}

std::pair<SessionTable::iterator, bool> SessionTable::emplace(const std::string& id, SessionInfo rec) {
  auto made = map_.emplace(id, std::move(rec));
  if (!made.second) return made;
  try {
    index_.insert(&*made.first);
  } catch (...) {
    map_.erase(made.first);  // neither holds the id, as before
    throw;
  }
  return made;
}

std::size_t SessionTable::erase(const std::string& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return 0;
  index_.erase(&*it);
  map_.erase(it);
  return 1;
}

std::shared_ptr<const std::string> SharedAnswer::get(Key want, const Builder& build, bool joinBuild) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (body_ && shows_.covers(want)) return body_;
    if (!building_) break;
    const std::uint64_t waitingFor = generation_;
    done_.wait(lock, [&] { return generation_ != waitingFor; });
    if (joinBuild && body_) return body_;
  }
  building_ = true;
  // An answer nobody is still sending is written over: a large one is megabytes, and fresh memory
  // costs a page fault every 4 KB. Only this lock hands it out, so a count of 1 stays 1; the
  // fence orders the last sender's reads (it released its reference) before the writes below.
  std::shared_ptr<std::string> out;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model a standalone fence, so it would report the reuse as a race:
  // under it every build takes fresh memory.
  constexpr bool reuse = false;
#else
  constexpr bool reuse = true;
#endif
  if (reuse && body_ && body_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    out = std::move(body_);
  }
  body_.reset();
  lock.unlock();
  Key shows;
  try {
    if (!out) out = std::make_shared<std::string>();
    out->clear();
    shows = build(*out);
  } catch (...) {
    lock.lock();
    building_ = false;
    ++generation_;
    done_.notify_all();
    throw;
  }
  lock.lock();
  body_ = out;
  shows_ = shows;
  building_ = false;
  ++generation_;
  ++builds_;
  done_.notify_all();
  return out;
}

bool SharedAnswer::ready(Key want) {
  std::lock_guard<std::mutex> lock(mu_);
  return body_ && shows_.covers(want);
}

std::uint64_t SharedAnswer::builds() {
  std::lock_guard<std::mutex> lock(mu_);
  return builds_;
}

void ServerState::log(std::string_view message) {
  // The whole message is escaped and cut here as well, so no line of the ring can hold a line
  // break or grow past its bound, whatever a caller hands in.
  std::string text = loggedValue(message, kRingLineBytes - 9);
  std::lock_guard<std::mutex> lock(mu);
  // Stamped under the lock so the ring's order and its stamps agree.
  std::string line = clockNow();
  line.push_back(' ');
  line += text;
  lineBytes_ += line.size();
  lines.push_back(std::move(line));
  while (lines.size() > kRingLines || lineBytes_ > kRingBytes) {
    lineBytes_ -= lines.front().size();
    lines.pop_front();
  }
  ++logVersion_;
}

void ServerState::clearLog() {
  std::lock_guard<std::mutex> lock(mu);
  lines.clear();
  lineBytes_ = 0;
  ++logVersion_;
}

std::vector<std::string> ServerState::logLines() {
  std::lock_guard<std::mutex> lock(mu);
  return {lines.begin(), lines.end()};
}

std::uint64_t ServerState::logVersion() {
  std::lock_guard<std::mutex> lock(mu);
  return logVersion_;
}

bool ServerState::logsAnswerReady() { return logsAnswer_.ready({logVersion(), 0}); }

bool ServerState::sessionListAnswerReady() { return listAnswer_.ready({tableVersion(), 0}); }

std::shared_ptr<const std::string> ServerState::logsAnswer() {
  return logsAnswer_.get({logVersion(), 0}, [this](std::string& out) {
    // The ring is at most kRingBytes: copied under the lock, encoded outside it.
    std::vector<std::string> copy;
    std::uint64_t seen;
    std::size_t size = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      seen = logVersion_;
      copy.assign(lines.begin(), lines.end());
      size = lineBytes_;
    }
    out.reserve(size + size / 4 + 3 * copy.size() + 32);
    out += "{\"lines\":[";
    bool first = true;
    for (const auto& line : copy) {
      if (!first) out.push_back(',');
      first = false;
      appendJsonString(out, line);
    }
    out += "],\"ok\":true}\n";
    return SharedAnswer::Key{seen, 0};
  });
}

std::vector<SessionInfo> ServerState::sessionList() {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<SessionInfo> out;
  out.reserve(sessions.size());
  for (const auto& entry : sessions) out.push_back(entry.second);
  return out;
}

std::size_t ServerState::sessionCount() {
  std::lock_guard<std::mutex> lock(mu);
  return sessions.size();
}

std::uint64_t ServerState::tableVersion() {
  std::lock_guard<std::mutex> lock(mu);
  return version;
}

std::vector<std::shared_ptr<const std::string>> ServerState::sessionPieces(std::uint64_t& seenVersion) {
  std::vector<std::shared_ptr<const std::string>> pieces;
  std::lock_guard<std::mutex> lock(mu);
  seenVersion = version;
  pieces.reserve(sessions.size());
  for (auto& entry : sessions) {
    if (!entry.second.wire) refreshWire(entry.second);
    pieces.push_back(entry.second.wire);
  }
  return pieces;
}

void ServerState::writeWithSessions(std::string& out, std::string_view head,
                                    const std::vector<std::shared_ptr<const std::string>>& pieces,
                                    std::string_view tail) {
  std::size_t size = head.size() + tail.size() + 8;
  for (const auto& piece : pieces) size += piece->size() + 1;
  // A buffer much larger than needed (the table has shrunk a lot) gives its memory back.
  if (out.capacity() > 2 * size + 4096) std::string().swap(out);
  out.reserve(size);
  out += head;
  out.push_back('[');
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) out.push_back(',');
    first = false;
    out.append(*piece);
  }
  out.push_back(']');
  out += tail;
  out.push_back('\n');
}

ServerState::SessionPage ServerState::pageOfSessions(std::string_view after, std::size_t limit,
                                                     const SessionFilter& keep) {
  SessionPage page;
  page.pieces.reserve(limit);
  auto take = [&](SessionTable::entry& e) {
    if (!e.second.wire) refreshWire(e.second);
    page.pieces.push_back(e.second.wire);
  };
  if (!keep) {
    std::lock_guard<std::mutex> lock(mu);
    const auto& ids = sessions.ordered();
    for (auto it = after.empty() ? ids.begin() : ids.upper_bound(after);
         it != ids.end() && page.pieces.size() < limit; ++it)
      take(**it);
    page.total = page.matched = sessions.size();
    return page;
  }
  // Slices resume after the last id copied, so records created or removed in between do not shift
  // the walk: every id present throughout is looked at exactly once.
  struct Copied {
    std::size_t at, idSize, nameSize;  // in text: the id, then the name
  };
  std::string text, last;
  std::vector<Copied> slice;
  std::vector<std::size_t> wanted;  // the slice's records the page would take, in id order
  slice.reserve(filterSlice);
  for (bool first = true, done = false;; first = false) {
    {
      std::lock_guard<std::mutex> lock(mu);
      for (std::size_t i : wanted) {
        if (page.pieces.size() >= limit) break;
        const Copied& c = slice[i];
        auto it = sessions.find(text.substr(c.at, c.idSize));
        if (it != sessions.end() && keep(it->first, it->second.name)) take(*it);
      }
      page.total = sessions.size();
      if (done) break;
      wanted.clear();
      slice.clear();
      text.clear();
      const auto& ids = sessions.ordered();
      auto it = first ? ids.begin() : ids.upper_bound(last);
      for (; it != ids.end() && (slice.empty() || slice.size() < filterSlice); ++it) {
        const SessionTable::entry& e = **it;
        slice.push_back({text.size(), e.first.size(), e.second.name.size()});
        text += e.first;
        text += e.second.name;
      }
      done = it == ids.end();
      if (!slice.empty()) last.assign(text, slice.back().at, slice.back().idSize);
    }
    for (std::size_t i = 0; i < slice.size(); ++i) {
      const std::string_view id(text.data() + slice[i].at, slice[i].idSize);
      if (!keep(id, std::string_view(text.data() + slice[i].at + slice[i].idSize, slice[i].nameSize))) continue;
      ++page.matched;
      if (page.pieces.size() < limit && (after.empty() || id > after)) wanted.push_back(i);
    }
    if (done && wanted.empty()) break;
  }
  return page;
}

std::shared_ptr<const std::string> ServerState::sessionListAnswer() {
  return listAnswer_.get({tableVersion(), 0}, [this](std::string& out) {
    // Under the lock only the records' encoded pieces are taken; they are joined outside it.
    std::uint64_t seen;
    writeWithSessions(out, "{\"ok\":true,\"sessions\":", sessionPieces(seen));
    return SharedAnswer::Key{seen, 0};
  });
}

void ServerState::dropOldCloses(SteadyClock::time_point now) {
  while (!closes_.empty() &&
         (closes_.size() > recentCloseCount || now - closes_.front().second >= recentCloseWindow)) {
    closeIndex_.erase(closes_.front().first);
    closes_.pop_front();
  }
}

void ServerState::rememberClose(const std::string& id, SteadyClock::time_point now) {
  forgetClose(id);
  closes_.emplace_back(id, now);
  auto last = std::prev(closes_.end());
  closeIndex_.emplace(last->first, last);
  dropOldCloses(now);
}

void ServerState::forgetClose(const std::string& id) {
  auto it = closeIndex_.find(id);
  if (it == closeIndex_.end()) return;
  auto node = it->second;
  closeIndex_.erase(it);
  closes_.erase(node);
}

bool ServerState::closedRecently(const std::string& id, SteadyClock::time_point now) {
  dropOldCloses(now);
  return closeIndex_.contains(id);
}

ServerState& theServerState() {
  static auto* state = new ServerState;  // lives until the process ends, past every detached task
  return *state;
}

}  // namespace vesk::server
