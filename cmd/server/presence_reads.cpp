// What the routes read of the presence table: the records' pieces, the list answer and pages.
#include "cmd/server/presence.h"

namespace vesk::server {

SessionPieces Presence::pieces() {
  MutexLock lock(mu_);
  return {table_.pieces(), table_.version()};
}

bool Presence::listAnswerReady() { return listAnswer_.ready({version(), 0}); }

std::shared_ptr<const std::string> Presence::listAnswer() {
  auto got = listAnswer_.get({version(), 0}, [this](std::string& out) {
    // Under the lock only the records' pieces are taken; they are joined outside it.
    SessionPieces taken = pieces();
    readyBuffer(out, sessionArrayBytes(taken.pieces) + 32);
    JsonWriter w(out);
    w.beginMap().member("ok", true).key("sessions");
    writeSessionArray(w, taken.pieces);
    w.endObject();
    out.push_back('\n');
    return FlightStamp{taken.version, 0};
  });
  // Built on this thread, the answer fails only by an exception, which goes on to the caller.
  return std::move(got).value();
}

SessionPage Presence::page(std::string_view after, std::size_t limit, const SessionFilter& keep) {
  if (keep) return filteredPage(after, limit, keep);
  SessionPage page;
  page.pieces.reserve(limit);
  MutexLock lock(mu_);
  const auto& ids = table_.ordered();
  for (auto it = after.empty() ? ids.begin() : ids.upper_bound(after);
       it != ids.end() && page.pieces.size() < limit; ++it)
    page.pieces.push_back((*it)->second.wire);
  page.total = page.matched = table_.size();
  return page;
}

SessionPage Presence::filteredPage(std::string_view after, std::size_t limit, const SessionFilter& keep) {
  SessionPage page;
  page.pieces.reserve(limit);
  // Slices resume after the last id copied, so records created or removed in between do not shift
  // the walk: every id present throughout is looked at exactly once.
  struct Copied {
    std::size_t at, idSize, nameSize;  // in text: the id, then the name
  };
  std::string text, last;
  std::vector<Copied> slice;
  std::vector<std::size_t> wanted;  // the slice's records the page would take, in id order
  slice.reserve(options_.filterSlice);
  for (bool first = true, done = false;; first = false) {
    {
      MutexLock lock(mu_);
      for (std::size_t i : wanted) {
        if (page.pieces.size() >= limit) break;
        const Copied& c = slice[i];
        const SessionInfo* rec = table_.find(text.substr(c.at, c.idSize));
        if (rec && keep(rec->id, rec->name)) page.pieces.push_back(rec->wire);
      }
      page.total = table_.size();
      if (done) break;
      wanted.clear();
      slice.clear();
      text.clear();
      const auto& ids = table_.ordered();
      auto it = first ? ids.begin() : ids.upper_bound(last);
      for (; it != ids.end() && (slice.empty() || slice.size() < options_.filterSlice); ++it) {
        const SessionTable::Entry& e = **it;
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

}  // namespace vesk::server
