// What the connections of one server share and must not exhaust: the pool for blocking handlers,
// the budget of request bodies being read, the budget of answers not yet sent, and the table of
// open connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "shell/mutex.h"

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
  bool take(const void* shared, std::size_t n) EXCLUDES(mu_);
  void give(const void* shared, std::size_t n) EXCLUDES(mu_);

 private:
  struct Held {
    std::size_t holders;  // connections sending it
    std::size_t bytes;    // what it was charged
  };
  const std::size_t total_;
  Mutex mu_;
  std::size_t used_ GUARDED_BY(mu_) = 0;
  std::unordered_map<const void*, Held> holders_ GUARDED_BY(mu_);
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

  // A connection's place in the table, held in the connection and linked into the table's lists
  // (so that going idle and busy again allocates nothing); only the table reads or writes it,
  // under its lock.
  struct Slot {
    struct Links {
      Slot* prev = nullptr;
      Slot* next = nullptr;
    };
    std::weak_ptr<TableEntry> entry;  // set when entered
    Links open;                       // in the list of open connections, once entered
    Links idleLinks;                  // in the idle list, while idle
    bool entered = false;
    bool idle = false;
    bool evicted = false;  // handed out by admit to be closed
  };

  // What admit decided: whether the connection may stay (else the caller closes it) and the
  // longest-idle connections chosen to make room, for the caller to close.
  struct Admission {
    bool admitted = false;
    std::vector<std::shared_ptr<TableEntry>> evict;
  };
  // A connection was accepted. Not admitted when the cap is reached and none is idle, or the
  // server is stopping.
  Admission admit() EXCLUDES(mu_);
  // The admitted connection's session exists: it is listed for closeAll. False when the server
  // has begun stopping since it was admitted: the connection closes at once.
  bool enter(Slot& slot, std::weak_ptr<TableEntry> entry) EXCLUDES(mu_);
  // The connection's session is gone.
  void gone(Slot& slot) EXCLUDES(mu_);
  // An evicted connection that turned out busy stays.
  void spare(Slot& slot) EXCLUDES(mu_);
  void markIdle(Slot& slot) EXCLUDES(mu_);
  void markBusy(Slot& slot) EXCLUDES(mu_);
  // The server stops: no connection is admitted any more; answers the open ones, to be shut.
  std::vector<std::shared_ptr<TableEntry>> closeAll() EXCLUDES(mu_);

 private:
  // The slots linked through one of their Links, in the order they were added.
  class List {
   public:
    explicit List(Slot::Links Slot::*links) : links_(links) {}
    void pushBack(Slot& slot);
    void erase(Slot& slot);
    Slot* front() const { return head_; }

   private:
    Slot::Links Slot::*links_;
    Slot* head_ = nullptr;
    Slot* tail_ = nullptr;
  };

  const std::size_t cap_;
  Mutex mu_;
  std::size_t open_ GUARDED_BY(mu_) = 0;
  std::size_t evicting_ GUARDED_BY(mu_) = 0;  // handed out to be closed, not yet gone
  bool closed_ GUARDED_BY(mu_) = false;
  List all_ GUARDED_BY(mu_){&Slot::open};
  List idle_ GUARDED_BY(mu_){&Slot::idleLinks};
};

}  // namespace vesk::serving
