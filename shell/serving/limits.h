// What the connections of one server share and must not exhaust: the pool for blocking handlers,
// the budget of request bodies being read, the budget of answers not yet sent, and the table of
// open connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vesk::serving {

// Threads are started while queued work outnumbers idle workers, up to a cap, and end after a
// while without work. Past the cap (or when no thread can be had) work waits in the queue. The
// workers share the queue with the pool, so a pool dropped while they run is not freed under them.
class BlockingPool {
 public:
  BlockingPool(int maxWorkers, std::size_t maxQueued);
  ~BlockingPool();  // idle workers end at once, busy ones after their task
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when the queue is full: the caller answers at once instead of waiting.
  bool submit(std::function<void()> task);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

// Request bodies being read, across all connections: a body reserves its declared length (or the
// route's limit when chunked) before it is read, and a request that would pass the total is
// answered 503 instead. Many stalled uploads therefore cost at most this much.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total) {}
  bool take(std::size_t n);
  void give(std::size_t n) { used_ -= n; }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
};

// Answers a handler has made that are not yet sent: a peer that does not read holds its answer
// until the write time runs out. An answer sent from a shared copy (the session list, the logs)
// is charged once however many connections hold it, so it is the distinct answers that add up.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t total) : total_(total) {}

  // False when the answer would pass the total. While nothing is held any answer is let through,
  // so one larger than the whole budget still goes out, one at a time.
  bool take(const void* shared, std::size_t n);
  void give(const void* shared, std::size_t n);

 private:
  const std::size_t total_;
  std::mutex mu_;
  std::size_t used_ = 0;
  struct Held {
    std::size_t holders;  // connections sending it
    std::size_t bytes;    // what it was charged
  };
  std::unordered_map<const void*, Held> holders_;
};

// What the table asks of a connection it holds.
class TableEntry {
 public:
  virtual ~TableEntry() = default;
  // Chosen to make room: close unless a request has begun meanwhile (then ConnectionTable::spare).
  virtual void evict() = 0;
  // The server stops: close now, whatever it is doing.
  virtual void shut() = 0;
};

// The open connections, and those among them waiting idle for their next request, longest idle
// first. Past the cap an idle one is closed to make room: descriptors are what every other part
// of the program (accepting, its own outgoing calls, loading a library, the log) needs too.
class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t cap) : cap_(cap) {}

  struct Slot;
  using Entries = std::list<std::pair<std::weak_ptr<TableEntry>, Slot*>>;
  // A connection's place in the table; only the table's lock reads or writes it.
  struct Slot {
    Entries::iterator open;  // in the open list, once entered
    Entries::iterator pos;   // in the idle list, while idle
    bool entered = false;
    bool idle = false;
    bool evicted = false;  // handed out by admit to be closed
  };

  // A connection was accepted. False when the cap is reached and none is idle, or the server is
  // stopping: the caller closes it. When room had to be made, evict holds the longest-idle
  // connections, for the caller to close.
  bool admit(std::vector<std::shared_ptr<TableEntry>>& evict);
  // The admitted connection's session exists: it is listed for closeAll. False when the server
  // has begun stopping since it was admitted: the connection closes at once.
  bool enter(Slot& slot, std::weak_ptr<TableEntry> entry);
  // The connection's session is gone.
  void gone(Slot& slot);
  // An evicted connection that turned out busy stays.
  void spare(Slot& slot);
  void markIdle(Slot& slot, std::weak_ptr<TableEntry> entry);
  void markBusy(Slot& slot);
  // The server stops: no connection is admitted any more; answers the open ones, to be shut.
  std::vector<std::shared_ptr<TableEntry>> closeAll();

 private:
  const std::size_t cap_;
  std::mutex mu_;
  std::size_t open_ = 0;
  std::size_t evicting_ = 0;  // handed out to be closed, not yet gone
  bool closed_ = false;
  Entries all_;
  Entries idle_;
};

}  // namespace vesk::serving
