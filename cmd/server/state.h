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
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/json.h"
#include "shell/answers.h"
#include "shell/request.h"

namespace vesk::server {

using steadyClock = std::chrono::steady_clock;

// One presence session, in the table and on the wire.
struct sessionInfo {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string CreatedAt;
  std::string LastSeen;
  // The record as the list sends it (appendSessionJSON), made again with every change, so that
  // listing a large table joins ready pieces instead of encoding every record.
  std::shared_ptr<const std::string> wire;
  // When the create or the latest heartbeat came, on the clock that expiry compares with.
  steadyClock::time_point seenAt{};
};

// The wire form: a record with its keys in field order.
Json sessionJson(const sessionInfo& s);
// The same record encoded straight onto out.
void appendSessionJSON(std::string& out, const sessionInfo& s);
// Sets s.wire from the record's fields.
void refreshWire(sessionInfo& s);

// One encoded answer per version of what it shows, shared by every reader of that version: the
// readers send it through Response::staticBody + bodyOwner, so any number of unsent answers hold
// one copy. While one is being built, later readers wait for that build instead of making their own.
class sharedAnswer {
 public:
  // What an answer shows; an answer serves every reader whose key it covers.
  struct key {
    std::uint64_t version = 0;
    std::int64_t second = 0;
    bool covers(const key& want) const { return version >= want.version && second >= want.second; }
  };
  // Writes the answer into out (empty; its capacity may be reused) and says what it shows.
  using builder = std::function<key(std::string& out)>;

  // The kept answer when it covers want; else, when joinBuild, the answer of a build in progress
  // whatever it shows; else a new build (one at a time: the others wait and look again).
  std::shared_ptr<const std::string> get(key want, const builder& build, bool joinBuild = false);
  // True when get(want, …) would hand out the kept answer without building.
  bool ready(key want);
  // Builds finished so far (for tests and benchmarks).
  std::uint64_t builds();

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::shared_ptr<std::string> body_;
  key shows_;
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

struct serverState {
  std::mutex mu;
  std::unordered_map<std::string, sessionInfo> sessions;
  std::deque<std::string> lines;  // oldest first, within kRingLines and kRingBytes

  // The clock of expiry and of remembered disconnects; tests move it by hand.
  std::function<steadyClock::time_point()> clock = [] { return steadyClock::now(); };
  steadyClock::duration idleLimit = kSessionIdleLimit;
  steadyClock::duration recentCloseWindow = kRecentCloseWindow;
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
  std::vector<sessionInfo> sessionList();
  // The whole list answer ({"ok":true,"sessions":[...]} and a line feed). It is joined from the
  // records' pieces outside the lock and kept until the table next changes, so polls of an
  // unchanged table cost nothing but sending it.
  std::shared_ptr<const std::string> sessionListAnswer();
  // True while the kept list answer shows the table as it is.
  bool sessionListAnswerReady();
  // The records' encoded pieces (a reference each) and the table's version they belong to.
  std::vector<std::shared_ptr<const std::string>> sessionPieces(std::uint64_t& seenVersion);
  // An answer that ends in the records: head, the pieces as a JSON array, then "}" and a line feed,
  // written into out (whose buffer is kept unless it is far larger than needed).
  static void writeWithSessions(std::string& out, std::string_view head,
                                const std::vector<std::shared_ptr<const std::string>>& pieces);
  // How many sessions the table holds.
  std::size_t sessionCount();
  // The table's version, read under the lock.
  std::uint64_t tableVersion();

  // Remembers an id the console disconnected; forgets it when it is created again. Both under mu.
  void rememberClose(const std::string& id, steadyClock::time_point now);
  void forgetClose(const std::string& id);
  // True when the id was disconnected within the window; under mu.
  bool closedRecently(const std::string& id, steadyClock::time_point now);

  // Bumped under the lock by every change of `sessions`.
  std::uint64_t version = 0;

  // The status report, built in api.cpp, kept here with the rest of what the server shows.
  sharedAnswer report;

 private:
  void dropOldCloses(steadyClock::time_point now);
  // The ring's version, read under the lock.
  std::uint64_t logVersion();

  std::size_t lineBytes_ = 0;
  std::uint64_t logVersion_ = 0;
  sharedAnswer logsAnswer_;
  sharedAnswer listAnswer_;
  // Recent disconnects, oldest first, and where each id sits in that order.
  std::list<std::pair<std::string, steadyClock::time_point>> closes_;
  std::unordered_map<std::string_view, decltype(closes_)::iterator> closeIndex_;
};

// The process-wide instance, created before the first request.
serverState& theServerState();

}  // namespace vesk::server
