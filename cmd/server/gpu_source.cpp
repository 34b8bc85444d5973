#include "cmd/server/gpu_source.h"

#include <exception>

#include "shell/mutex.h"

namespace vesk::server {

struct GpuSourcePicker::State {
  Start start;
  Log log;
  std::chrono::milliseconds firstBound{};
  Clock::duration retryEvery{};
  std::function<Clock::time_point()> now;
  Spawn spawn;

  Mutex mu;
  CondVar changed;
  bool first GUARDED_BY(mu) = true;
  bool decided GUARDED_BY(mu) = false;  // the first start has answered, or its caller stopped waiting
  const NvmlApi* api GUARDED_BY(mu) = nullptr;
  bool running GUARDED_BY(mu) = false;  // a start is on its way (it may never answer)
  bool retry GUARDED_BY(mu) = false;    // the last start failed for a reason that may pass
  Clock::time_point nextTry GUARDED_BY(mu);
  std::string lastLine GUARDED_BY(mu);  // the last "gpu source" line, so a repeat is not logged again

  void logOnce(const std::string& line) REQUIRES(mu) {
    if (line == lastLine) return;
    lastLine = line;
    log(line);
  }
  void settle(const GpuStartOutcome& outcome) REQUIRES(mu) {
    running = false;
    if (outcome.api) {
      api = outcome.api;
      retry = false;
      logOnce("gpu source: nvml");
    } else {
      retry = outcome.transient;
      logOnce("gpu source: nvidia-smi (" + outcome.reason + ")");
    }
    changed.notifyAll();
  }
  void begin() REQUIRES(mu) {
    running = true;
    nextTry = now() + retryEvery;
  }
  void noThread(const std::string& why) REQUIRES(mu) { settle({nullptr, "no thread for the library's start: " + why, true}); }

  // What a start thread does: the start, then its outcome settled.
  static void attempt(const std::shared_ptr<State>& s) {
    GpuStartOutcome outcome;
    try {
      outcome = s->start();
    } catch (const std::exception& e) {
      outcome = {nullptr, e.what(), true};
    }
    MutexLock lock(s->mu);
    s->settle(outcome);
  }
};

GpuSourcePicker::GpuSourcePicker(Start start, Log log, std::chrono::milliseconds firstBound,
                                 Clock::duration retryEvery, std::function<Clock::time_point()> now, Spawn spawn)
    : state_(std::make_shared<State>()) {
  state_->start = std::move(start);
  state_->log = std::move(log);
  state_->firstBound = firstBound;
  state_->retryEvery = retryEvery;
  state_->now = std::move(now);
  state_->spawn = std::move(spawn);
}

const NvmlApi* GpuSourcePicker::current() {
  State& s = *state_;
  {
    MutexLock lock(s.mu);
    if (!s.first) {
      // Callers that come during the first start wait for it as its first caller does.
      while (!s.decided) s.changed.wait(s.mu);
      if (!s.api && s.retry && !s.running && s.now() >= s.nextTry) {
        s.begin();
        if (Status started = s.spawn([st = state_] { State::attempt(st); }); !started) s.noThread(started.error());
      }
      return s.api;
    }
    s.first = false;
    s.begin();
  }
  auto ran = runWithDeadline<bool>(
      s.firstBound,
      [st = state_] {
        State::attempt(st);
        return true;
      },
      s.spawn);
  MutexLock lock(s.mu);
  if (!ran && ran.error().noThread) {
    s.noThread(ran.error().why);
  } else if (s.running) {
    // Left on its thread, and counted as a failure that may pass: a late success still takes
    // over, a late failure is logged when it comes.
    s.retry = true;
    s.logOnce("gpu source: nvidia-smi (the library did not start within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.firstBound).count()) + " s)");
  }
  s.decided = true;
  s.changed.notifyAll();
  return s.api;
}

const NvmlApi* GpuSourcePicker::started() const {
  MutexLock lock(state_->mu);
  return state_->api;
}

}  // namespace vesk::server
