// The server's one state record: the presence-session table and the in-memory log ring,
// both behind one lock that is held only for the table or ring operation itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/json.h"
#include "shell/answers.h"
#include "shell/request.h"

namespace vesk::server {

using SteadyClock = std::chrono::steady_clock;

// One presence session, in the table and on the wire.
struct SessionInfo {
  std::string id;
  std::string name;
  std::string kind;
  std::string createdAt;
  std::string lastSeen;
  // The record as the list sends it (appendSessionJson), made again with every change, so that
  // listing a large table joins ready pieces instead of encoding every record.
  std::shared_ptr<const std::string> wire;
  // When the create or the latest heartbeat came, on the clock that expiry compares with.
  SteadyClock::time_point seenAt{};
};

// The wire form: a record with its keys in field order.
Json sessionJson(const SessionInfo& s);
// The same record encoded straight onto out.
void appendSessionJson(std::string& out, const SessionInfo& s);
// Sets s.wire from the record's fields.
void refreshWire(SessionInfo& s);

// The presence-session table: the records by id in a hash map, whose own order the list answer
// keeps, and an ordered index of the same ids that pages walk. Every change of the table goes
// through here, so the index always names exactly the map's records. Its entries point at the
// map's nodes, which never move while they live (a rehash relinks them), so no id is copied.
class SessionTable {
 public:
  using map = std::unordered_map<std::string, SessionInfo>;
  using entry = map::value_type;
  using iterator = map::iterator;
  using const_iterator = map::const_iterator;
  using local_iterator = map::local_iterator;

  // Orders entries by id in byte order, and looks them up by any id text.
  struct ById {
    using is_transparent = void;
    bool operator()(const entry* a, const entry* b) const { return a->first < b->first; }
    bool operator()(const entry* a, std::string_view b) const { return std::string_view(a->first) < b; }
    bool operator()(std::string_view a, const entry* b) const { return a < std::string_view(b->first); }
  };
  using Index = std::set<entry*, ById>;

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool contains(const std::string& id) const { return map_.contains(id); }
  std::size_t count(const std::string& id) const { return map_.count(id); }
  iterator find(const std::string& id) { return map_.find(id); }
  const_iterator find(const std::string& id) const { return map_.find(id); }
  SessionInfo& at(const std::string& id) { return map_.at(id); }
  const SessionInfo& at(const std::string& id) const { return map_.at(id); }
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  std::size_t bucket_count() const { return map_.bucket_count(); }
  local_iterator begin(std::size_t bucket) { return map_.begin(bucket); }
  local_iterator end(std::size_t bucket) { return map_.end(bucket); }

  // Stores rec under id, over a record of the same id.
  void insert_or_assign(const std::string& id, SessionInfo rec);
  // Stores rec under id unless the id is taken; the bool says whether it was stored.
  std::pair<iterator, bool> emplace(const std::string& id, SessionInfo rec);
  // Removes the id's record; returns how many went (0 or 1).
  std::size_t erase(const std::string& id);

  // The ids in ascending byte order.
  const Index& ordered() const { return index_; }

 private:
  map map_;
  Index index_;
};

// One encoded answer per version of what it shows, shared by every reader of that version: the
// readers send it through Response::staticBody + bodyOwner, so any number of unsent answers hold
// one copy. While one is being built, later readers wait for that build instead of making their own.
class SharedAnswer {
 public:
  // What an answer shows; an answer serves every reader whose key it covers.
  struct Key {
    std::uint64_t version = 0;
    std::int64_t second = 0;
    bool covers(const Key& want) const { return version >= want.version && second >= want.second; }
  };
  // Writes the answer into out (empty; its capacity may be reused) and says what it shows.
  using Builder = std::function<Key(std::string& out)>;

  // The kept answer when it covers want; else, when joinBuild, the answer of a build in progress
  // whatever it shows; else a new build (one at a time: the others wait and look again).
  std::shared_ptr<const std::string> get(Key want, const Builder& build, bool joinBuild = false);
  // True when get(want, …) would hand out the kept answer without building.
  bool ready(Key want);
  // Builds finished so far (for tests and benchmarks).
  std::uint64_t builds();

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::shared_ptr<std::string> body_;
  Key shows_;
  bool building_ = false;
  std::uint64_t generation_ = 0;  // bumped when a build ends, finished or not
  std::uint64_t builds_ = 0;
};

// The log ring's bounds: lines, bytes of one line, bytes of all lines together.
inline constexpr std::size_t kRingLines = 300;
inline constexpr std::size_t kRingLineBytes = 1024;
inline constexpr std::size_t kRingBytes = 128 * 1024;

// How long a session lives without a heartbeat, and how long and how many ids the console
// disconnected are remembered (their clients stay disconnected instead of creating again).
inline constexpr std::chrono::minutes kSessionIdleLimit{10};
inline constexpr std::chrono::hours kRecentCloseWindow{1};
inline constexpr std::size_t kRecentCloses = 10000;

struct ServerState {
  std::mutex mu;
  SessionTable sessions;
  std::deque<std::string> lines;  // oldest first, within kRingLines and kRingBytes

  // The clock of expiry and of remembered disconnects; tests move it by hand.
  std::function<SteadyClock::time_point()> clock = [] { return SteadyClock::now(); };
  SteadyClock::duration idleLimit = kSessionIdleLimit;
  SteadyClock::duration recentCloseWindow = kRecentCloseWindow;
  std::size_t recentCloseCount = kRecentCloses;

  // Appends "hh:mm:ss message" to the ring, the message escaped and cut as loggedValue does to fit
  // kRingLineBytes, dropping the oldest lines past either bound; takes the lock itself, so callers
  // must not hold it. Callers still pass each caller value through loggedValue, for its own cap.
  void log(std::string_view message);
  // Empties the ring.
  void clearLog();
  // Copies of the ring's lines, oldest first.
  std::vector<std::string> logLines();
  // The logs answer ({"lines":[...],"ok":true} and a line feed), kept until the ring changes.
  std::shared_ptr<const std::string> logsAnswer();
  // True while the kept logs answer shows the ring as it is (sending it costs nothing to build).
  bool logsAnswerReady();
  // Copies of every session record, in no defined order.
  std::vector<SessionInfo> sessionList();
  // The whole list answer ({"ok":true,"sessions":[...]} and a line feed). It is joined from the
  // records' pieces outside the lock and kept until the table next changes, so polls of an
  // unchanged table cost nothing but sending it.
  std::shared_ptr<const std::string> sessionListAnswer();
  // True while the kept list answer shows the table as it is.
  bool sessionListAnswerReady();
  // The records' encoded pieces (a reference each) and the table's version they belong to.
  std::vector<std::shared_ptr<const std::string>> sessionPieces(std::uint64_t& seenVersion);
  // An answer that ends in the records: head, the pieces as a JSON array, then tail and a line
  // feed, written into out (whose buffer is kept unless it is far larger than needed).
  static void writeWithSessions(std::string& out, std::string_view head,
                                const std::vector<std::shared_ptr<const std::string>>& pieces,
                                std::string_view tail = "}");

  // One page of the table: records in ascending id order, as the list sends them, and the counts
  // the page answer carries.
  struct SessionPage {
    std::vector<std::shared_ptr<const std::string>> pieces;
    std::size_t total = 0;    // sessions in the table
    std::size_t matched = 0;  // of those, the ones the filter keeps (all of them without one)
  };
  // Which records a filtered page keeps, by id and name. It runs on copies without the lock, and
  // under it only again for the records a page takes.
  using SessionFilter = std::function<bool(std::string_view id, std::string_view name)>;
  // At most limit records whose id is greater than `after` in byte order (every id when after is
  // empty). Without a filter: one walk of the index from `after`, under the lock for that walk
  // only, so its cost does not grow with the table. With one: a walk of the whole index a slice at
  // a time; under the lock only the slice's ids and names are copied out, the filter runs on the
  // copies with the lock let go (heartbeats get it between slices), and the records the page takes
  // are fetched under the next hold, if they are still there and still pass. A change between
  // slices counts as made before or after the walk, by where its id lies.
  SessionPage pageOfSessions(std::string_view after, std::size_t limit, const SessionFilter& keep = {});
  // Records a filtered walk copies per hold of the lock.
  std::size_t filterSlice = 1024;
  // How many sessions the table holds.
  std::size_t sessionCount();
  // The table's version, read under the lock.
  std::uint64_t tableVersion();

  // Remembers an id the console disconnected; forgets it when it is created again. Both under mu.
  void rememberClose(const std::string& id, SteadyClock::time_point now);
  void forgetClose(const std::string& id);
  // True when the id was disconnected within the window; under mu.
  bool closedRecently(const std::string& id, SteadyClock::time_point now);

  // Bumped under the lock by every change of `sessions`.
  std::uint64_t version = 0;

  // The status report, built in api.cpp, kept here with the rest of what the server shows.
  SharedAnswer report;

 private:
  void dropOldCloses(SteadyClock::time_point now);
  // The ring's version, read under the lock.
  std::uint64_t logVersion();

  std::size_t lineBytes_ = 0;
  std::uint64_t logVersion_ = 0;
  SharedAnswer logsAnswer_;
  SharedAnswer listAnswer_;
  // Recent disconnects, oldest first, and where each id sits in that order.
  std::list<std::pair<std::string, SteadyClock::time_point>> closes_;
  std::unordered_map<std::string_view, decltype(closes_)::iterator> closeIndex_;
};

// The process-wide instance, created before the first request.
ServerState& theServerState();

}  // namespace vesk::server
