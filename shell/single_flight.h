// A value built once and shared by every caller that asks while it is being built, kept until
// what it was built from changes; with a deadline, a build that hangs holds its callers only
// until then and never has a second one started beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/deadline.h"
#include "shell/mutex.h"
#include "shell/result.h"

namespace vesk {

// What a value shows: the version of what it was built from and, for a value that also ages, a
// period of the clock (a whole second, a 5 s slot).
struct FlightStamp {
  std::uint64_t version = 0;
  std::int64_t period = 0;
  bool covers(const FlightStamp& want) const { return version >= want.version && period >= want.period; }
  bool operator==(const FlightStamp&) const = default;
};

struct FlightOptions {
  // Callers that come during a build take its value whatever it shows; otherwise they wait for
  // it, then look again and build afresh when it does not cover them.
  bool joinBuild = false;
  // A finished value serves later callers; without, a build serves only the callers it found.
  bool keep = true;
  // A kept value serves only the callers that want exactly what it shows (so a clock set back
  // gets a fresh build), instead of every one whose want it covers.
  bool exact = false;
  // A kept value that no caller holds any more is cleared and handed to the next build to write
  // over: a large answer is megabytes, and fresh memory costs a page fault every 4 KiB.
  bool recycle = false;
  // Set: the build runs on a thread of its own, its callers wait for it until this long after it
  // began, and past that they, and every caller until it ends, fail at once.
  std::optional<std::chrono::milliseconds> deadline;
};

// What a flight has done: finished builds, callers that joined a build instead of starting one,
// and callers that gave up on a build past its deadline.
struct FlightTally {
  std::uint64_t builds = 0;
  std::uint64_t joined = 0;
  std::uint64_t late = 0;
  bool building = false;
};

template <class V>
class SingleFlight {
 public:
  using Value = std::shared_ptr<const V>;
  // Writes the value into out (a fresh V, or a recycled one already cleared) and says what it shows.
  using Build = std::function<FlightStamp(V& out)>;

  explicit SingleFlight(FlightOptions options = {}) : state_(std::make_shared<State>(std::move(options))) {}

  // The kept value when it serves want, else the value of a build under way (as the options
  // say), else one built now. Fails only past a deadline, when no thread can be had for a build,
  // or when a build on its own thread threw; a build on the caller's thread that throws leaves
  // nothing kept and the exception goes on to the caller.
  Result<Value> get(FlightStamp want, Build build) {
    State& s = *state_;
    std::shared_ptr<V> out;
    {
      MutexLock lock(s.mu);
      for (;;) {
        if (s.serves(want)) return Value(s.kept);
        if (!s.building) break;
        if (s.overdue()) return s.late();
        ++s.tally.joined;
        if (!s.waitForEnd(s.generation)) return s.late();
        if (!s.options.keep) return s.lastValue();
        if (s.options.joinBuild && s.kept) return Value(s.kept);
      }
      s.building = true;
      s.tally.building = true;
      out = s.takeKept();
      if (s.options.deadline) return launch(s, std::move(out), std::move(build));
    }
    FlightStamp shows;
    try {
      if (!out) out = std::make_shared<V>();
      shows = build(*out);
    } catch (...) {
      MutexLock lock(s.mu);
      s.finish(nullptr, {}, "the build failed");
      throw;
    }
    MutexLock lock(s.mu);
    s.finish(out, shows, "");
    return Value(out);
  }

  // True when get(want, …) would hand out the kept value without building or waiting.
  bool ready(FlightStamp want) const {
    MutexLock lock(state_->mu);
    return state_->serves(want);
  }

  FlightTally tally() const {
    MutexLock lock(state_->mu);
    return state_->tally;
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct State {
    explicit State(FlightOptions o) : options(std::move(o)) {}

    const FlightOptions options;
    Mutex mu;
    CondVar ended;
    std::shared_ptr<V> kept GUARDED_BY(mu);
    FlightStamp keptShows GUARDED_BY(mu);
    bool building GUARDED_BY(mu) = false;
    Clock::time_point buildDeadline GUARDED_BY(mu);
    std::uint64_t generation GUARDED_BY(mu) = 0;  // bumped when a build ends, finished or not
    // Without keep: the latest build's value (nullptr when it failed) for the callers it found.
    std::shared_ptr<V> last GUARDED_BY(mu);
    std::string lastWhy GUARDED_BY(mu);
    FlightTally tally GUARDED_BY(mu);

    bool serves(const FlightStamp& want) REQUIRES(mu) {
      return options.keep && kept && (options.exact ? keptShows == want : keptShows.covers(want));
    }
    bool overdue() REQUIRES(mu) { return options.deadline && Clock::now() >= buildDeadline; }
    Result<Value> late() REQUIRES(mu) {
      ++tally.late;
      return failure("no value within " + std::to_string(options.deadline ? options.deadline->count() : 0) + " ms");
    }
    Result<Value> lastValue() REQUIRES(mu) {
      if (!last) return failure(lastWhy);
      return Value(last);
    }
    // False when the deadline passed before the build that was under way ended.
    bool waitForEnd(std::uint64_t waitingFor) REQUIRES(mu) {
      while (generation == waitingFor) {
        if (!options.deadline) ended.wait(mu);
        else if (!ended.waitUntil(mu, buildDeadline)) break;
      }
      return generation != waitingFor;
    }
    // The kept value leaves as a build starts; a recycled one goes to the build, cleared.
    std::shared_ptr<V> takeKept() REQUIRES(mu) {
      std::shared_ptr<V> out;
#if defined(__SANITIZE_THREAD__)
      // ThreadSanitizer does not model a standalone fence and would report the reuse as a race.
      constexpr bool reuse = false;
#else
      constexpr bool reuse = true;
#endif
      // Only this lock hands the value out, so a count of 1 stays 1; the fence orders the last
      // holder's reads (it has let its reference go) before the build's writes.
      if (reuse && options.recycle && kept && kept.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        out = std::move(kept);
        if constexpr (requires(V& v) { v.clear(); }) out->clear();
      }
      kept.reset();
      return out;
    }
    void finish(std::shared_ptr<V> value, FlightStamp shows, std::string why) REQUIRES(mu) {
      building = false;
      tally.building = false;
      ++generation;
      if (value) ++tally.builds;
      if (options.keep) {
        kept = std::move(value);
        keptShows = shows;
      } else {
        last = std::move(value);
        lastWhy = std::move(why);
      }
      ended.notifyAll();
    }
  };

  // Starts the build on a thread of its own and waits for it as a caller that joined it would.
  Result<Value> launch(State& s, std::shared_ptr<V> out, Build build) REQUIRES(s.mu) {
    s.buildDeadline = Clock::now() + *s.options.deadline;
    const std::uint64_t waitingFor = s.generation;
    Status started = runDetached([state = state_, out = std::move(out), build = std::move(build)]() mutable {
      FlightStamp shows;
      std::string why;
      try {
        if (!out) out = std::make_shared<V>();
        shows = build(*out);
      } catch (...) {
        out.reset();
        why = "the build failed";
      }
      MutexLock lock(state->mu);
      state->finish(std::move(out), shows, std::move(why));
    });
    if (!started) {
      s.building = false;
      s.tally.building = false;
      return failure("no thread for the build: " + started.error());
    }
    if (!s.waitForEnd(waitingFor)) return s.late();
    if (!s.options.keep) return s.lastValue();
    if (!s.kept) return failure("the build failed");
    return Value(s.kept);
  }

  std::shared_ptr<State> state_;  // shared with builds on their own threads, which may outlive it
};

}  // namespace vesk
