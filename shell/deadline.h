// Work that may never return (a name lookup, a driver's start) run on a thread of its own, so
// that its caller can stop waiting at a deadline: the work then finishes, and its value is
// dropped, in the background.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/mutex.h"
#include "shell/result.h"

namespace vesk {

// Starts work on a thread nobody joins; fails with the system's reason when no thread can be had.
Status runDetached(std::function<void()> work);
// What starts such a thread: runDetached, or a stand-in whose threads a test can wait for.
using Spawn = std::function<Status(std::function<void()>)>;

// Why runWithDeadline has no value: the deadline came first, or no thread could be had.
struct DeadlineMiss {
  bool noThread = false;
  std::string why;  // the system's reason, for a missing thread
};

// Runs work on a thread of its own (started by spawn) and waits for its value until the deadline.
// Work must not throw; it may outlive the caller, so it holds (by value or shared) all it uses.
template <class T>
Result<T, DeadlineMiss> runWithDeadline(std::chrono::steady_clock::time_point deadline, std::function<T()> work,
                                        const Spawn& spawn = runDetached) {
  struct Handoff {
    Mutex mu;
    CondVar cv;
    std::optional<T> value GUARDED_BY(mu);
  };
  auto handoff = std::make_shared<Handoff>();
  Status started = spawn([handoff, work = std::move(work)] {
    T value = work();
    MutexLock lock(handoff->mu);
    handoff->value.emplace(std::move(value));
    handoff->cv.notifyAll();
  });
  if (!started) return failureOf(DeadlineMiss{true, started.error()});
  MutexLock lock(handoff->mu);
  while (!handoff->value)
    if (!handoff->cv.waitUntil(handoff->mu, deadline)) break;
  if (!handoff->value) return failureOf(DeadlineMiss{false, ""});
  return std::move(*handoff->value);
}

template <class T, class Rep, class Period>
Result<T, DeadlineMiss> runWithDeadline(std::chrono::duration<Rep, Period> bound, std::function<T()> work,
                                        const Spawn& spawn = runDetached) {
  return runWithDeadline<T>(std::chrono::steady_clock::now() + bound, std::move(work), spawn);
}

}  // namespace vesk
