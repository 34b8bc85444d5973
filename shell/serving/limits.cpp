#include "shell/serving/limits.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

namespace vesk::serving {

class BlockingPool::Queue {
 public:
  Queue(int workersAtMost, std::size_t queuedAtMost) : maxWorkers_(workersAtMost), maxQueued_(queuedAtMost) {}

  // A worker's life; it holds the queue, so the queue outlives the last worker.
  static void work(std::shared_ptr<Queue> q) EXCLUDES(q->mu_) {
    while (auto task = q->next()) {
      task();
      task = nullptr;  // what the task holds goes before the lock is taken again
    }
  }

  // False when the queue is full. A worker is started for the task when none is idle and the
  // cap allows one; the caller starts it (outside the lock) with self.
  bool submit(std::function<void()> task, const std::shared_ptr<Queue>& self) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // Work an idle worker takes at once does not wait.
    if (tasks_.size() >= static_cast<std::size_t>(idle_) + maxQueued_) return false;
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= static_cast<std::size_t>(idle_) || workers_ >= maxWorkers_) {
      cv_.notifyOne();
      return true;
    }
    try {
      std::thread(work, self).detach();
      ++workers_;
    } catch (const std::system_error&) {
      cv_.notifyOne();  // no new thread now; a busy worker takes it when it is free
    }
    return true;
  }

  // The pool is gone: workers end once the queue is empty.
  void end() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ending_ = true;
    cv_.notifyAll();
  }

 private:
  // The next task, or none when the worker is to end: the pool is gone and nothing is queued, or
  // it waited a while without work.
  std::function<void()> next() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tasks_.empty()) {
      if (ending_) {
        --workers_;
        return nullptr;
      }
      ++idle_;
      bool woke = true;
      while (tasks_.empty() && !ending_ && woke) woke = cv_.waitUntil(mu_, giveUp);
      --idle_;
      if (tasks_.empty() && !ending_) {
        --workers_;
        return nullptr;
      }
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

  const int maxWorkers_;
  const std::size_t maxQueued_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;
  int workers_ GUARDED_BY(mu_) = 0;
  bool ending_ GUARDED_BY(mu_) = false;
};

BlockingPool::BlockingPool(int maxWorkers, std::size_t maxQueued)
    : queue_(std::make_shared<Queue>(maxWorkers, maxQueued)) {}

BlockingPool::~BlockingPool() { queue_->end(); }

bool BlockingPool::submit(std::function<void()> task) { return queue_->submit(std::move(task), queue_); }

bool BodyBudget::take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    if (n > total_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

bool AnswerBudget::take(const void* shared, std::size_t n) {
  MutexLock lock(mu_);
  if (shared) {
    auto it = holders_.find(shared);
    if (it != holders_.end()) {
      ++it->second.holders;
      return true;
    }
  }
  if (used_ != 0 && n > total_ - std::min(used_, total_)) return false;
  used_ += n;
  if (shared) holders_.emplace(shared, Held{1, n});
  return true;
}

void AnswerBudget::give(const void* shared, std::size_t n) {
  MutexLock lock(mu_);
  if (shared) {
    auto it = holders_.find(shared);
    if (it == holders_.end()) return;
    if (--it->second.holders > 0) return;
    n = it->second.bytes;  // what was charged, whoever sends it last
    holders_.erase(it);
  }
  used_ -= std::min(used_, n);
}

void ConnectionTable::List::pushBack(Slot& slot) {
  Slot::Links& l = slot.*links_;
  l.prev = tail_;
  l.next = nullptr;
  if (tail_) (tail_->*links_).next = &slot;
  else head_ = &slot;
  tail_ = &slot;
}

void ConnectionTable::List::erase(Slot& slot) {
  Slot::Links& l = slot.*links_;
  if (l.prev) (l.prev->*links_).next = l.next;
  else head_ = l.next;
  if (l.next) (l.next->*links_).prev = l.prev;
  else tail_ = l.prev;
  l = {};
}

ConnectionTable::Admission ConnectionTable::admit() {
  MutexLock lock(mu_);
  Admission out;
  if (closed_) return out;
  while (open_ - evicting_ >= cap_ && idle_.front()) {
    Slot* slot = idle_.front();
    idle_.erase(*slot);
    slot->idle = false;
    // One that cannot be had is being destroyed and leaves the count by itself.
    if (auto s = slot->entry.lock()) {
      slot->evicted = true;
      ++evicting_;
      out.evict.push_back(std::move(s));
    }
  }
  if (open_ - evicting_ >= cap_) return out;
  ++open_;
  out.admitted = true;
  return out;
}

bool ConnectionTable::enter(Slot& slot, std::weak_ptr<TableEntry> entry) {
  MutexLock lock(mu_);
  if (closed_) return false;
  slot.entry = std::move(entry);
  all_.pushBack(slot);
  slot.entered = true;
  return true;
}

void ConnectionTable::gone(Slot& slot) {
  MutexLock lock(mu_);
  if (slot.idle) idle_.erase(slot);
  if (slot.entered) all_.erase(slot);
  slot.idle = false;
  slot.entered = false;
  --open_;
  if (slot.evicted) --evicting_;
}

void ConnectionTable::spare(Slot& slot) {
  MutexLock lock(mu_);
  if (!slot.evicted) return;
  slot.evicted = false;
  --evicting_;
}

void ConnectionTable::markIdle(Slot& slot) {
  MutexLock lock(mu_);
  if (slot.idle || slot.evicted) return;
  idle_.pushBack(slot);
  slot.idle = true;
}

void ConnectionTable::markBusy(Slot& slot) {
  MutexLock lock(mu_);
  if (!slot.idle) return;
  idle_.erase(slot);
  slot.idle = false;
}

std::vector<std::shared_ptr<TableEntry>> ConnectionTable::closeAll() {
  MutexLock lock(mu_);
  closed_ = true;
  std::vector<std::shared_ptr<TableEntry>> open;
  for (Slot* slot = all_.front(); slot; slot = slot->open.next)
    if (auto s = slot->entry.lock()) open.push_back(std::move(s));
  return open;
}

}  // namespace vesk::serving
