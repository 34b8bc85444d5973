#include "shell/serving/limits.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

namespace vesk::serving {

struct BlockingPool::Queue {
  Queue(int workersAtMost, std::size_t queuedAtMost) : maxWorkers(workersAtMost), maxQueued(queuedAtMost) {}

  const int maxWorkers;
  const std::size_t maxQueued;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  int idle = 0;
  int workers = 0;
  bool ending = false;  // the pool is gone: workers end once the queue is empty

  // A worker's life; it holds the queue, so the queue outlives the last worker.
  static void work(std::shared_ptr<Queue> q) {
    std::unique_lock<std::mutex> lock(q->mu);
    while (true) {
      while (q->tasks.empty()) {
        if (q->ending) {
          --q->workers;
          return;
        }
        ++q->idle;
        bool woke = q->cv.wait_for(lock, std::chrono::seconds(30), [&] { return !q->tasks.empty() || q->ending; });
        --q->idle;
        if (!woke) {
          --q->workers;
          return;
        }
      }
      auto task = std::move(q->tasks.front());
      q->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the lock is taken again
      lock.lock();
    }
  }
};

BlockingPool::BlockingPool(int maxWorkers, std::size_t maxQueued)
    : queue_(std::make_shared<Queue>(maxWorkers, maxQueued)) {}

BlockingPool::~BlockingPool() {
  std::lock_guard<std::mutex> lock(queue_->mu);
  queue_->ending = true;
  queue_->cv.notify_all();
}

bool BlockingPool::submit(std::function<void()> task) {
  Queue& q = *queue_;
  std::unique_lock<std::mutex> lock(q.mu);
  // Work an idle worker takes at once does not wait.
  if (q.tasks.size() >= static_cast<std::size_t>(q.idle) + q.maxQueued) return false;
  q.tasks.push_back(std::move(task));
  if (q.tasks.size() <= static_cast<std::size_t>(q.idle) || q.workers >= q.maxWorkers) {
    q.cv.notify_one();
    return true;
  }
  try {
    std::thread(Queue::work, queue_).detach();
    ++q.workers;
  } catch (const std::system_error&) {
    q.cv.notify_one();  // no new thread now; a busy worker takes it when it is free
  }
  return true;
}

bool BodyBudget::take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    if (n > total_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

bool AnswerBudget::take(const void* shared, std::size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
  if (shared) {
    auto it = holders_.find(shared);
    if (it == holders_.end()) return;
    if (--it->second.holders > 0) return;
    n = it->second.bytes;  // what was charged, whoever sends it last
    holders_.erase(it);
  }
  used_ -= std::min(used_, n);
}

bool ConnectionTable::admit(std::vector<std::shared_ptr<TableEntry>>& evict) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  while (open_ - evicting_ >= cap_ && !idle_.empty()) {
    auto [weak, slot] = std::move(idle_.front());
    idle_.pop_front();
    slot->idle = false;
    // One that cannot be had is being destroyed and leaves the count by itself.
    if (auto s = weak.lock()) {
      slot->evicted = true;
      ++evicting_;
      evict.push_back(std::move(s));
    }
  }
  if (open_ - evicting_ >= cap_) return false;
  ++open_;
  return true;
}

bool ConnectionTable::enter(Slot& slot, std::weak_ptr<TableEntry> entry) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  slot.open = all_.insert(all_.end(), {std::move(entry), &slot});
  slot.entered = true;
  return true;
}

void ConnectionTable::gone(Slot& slot) {
  std::lock_guard<std::mutex> lock(mu_);
  if (slot.idle) idle_.erase(slot.pos);
  if (slot.entered) all_.erase(slot.open);
  slot.idle = false;
  slot.entered = false;
  --open_;
  if (slot.evicted) --evicting_;
}

void ConnectionTable::spare(Slot& slot) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!slot.evicted) return;
  slot.evicted = false;
  --evicting_;
}

void ConnectionTable::markIdle(Slot& slot, std::weak_ptr<TableEntry> entry) {
  std::lock_guard<std::mutex> lock(mu_);
  if (slot.idle || slot.evicted) return;
  slot.pos = idle_.insert(idle_.end(), {std::move(entry), &slot});
  slot.idle = true;
}

void ConnectionTable::markBusy(Slot& slot) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!slot.idle) return;
  idle_.erase(slot.pos);
  slot.idle = false;
}

std::vector<std::shared_ptr<TableEntry>> ConnectionTable::closeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  std::vector<std::shared_ptr<TableEntry>> open;
  for (auto& [weak, slot] : all_)
    if (auto s = weak.lock()) open.push_back(std::move(s));
  return open;
}

}  // namespace vesk::serving
