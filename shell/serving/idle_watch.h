// The watch over a connection's waits for the first bytes of a request: one timer, armed again
// only when it fires or a wait must end sooner than it is armed for, so that a kept-alive
// connection in steady use pays for a timer once per idle time rather than once per request.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>

#include "shell/serving/transport.h"

namespace vesk::serving {

template <class Stream>
class IdleWatch {
  using T = Transport<Stream>;
  using Clock = std::chrono::steady_clock;

 public:
  explicit IdleWatch(Stream& stream) : timer_(T::watch(stream)) {}

  // A wait begins that is over after limit. Should it still be under way then, the owner's
  // waitIsOver() is called on the stream's executor. The timer holds the owner only weakly.
  template <class Owner>
  void begin(Clock::duration limit, Owner& owner) {
    waiting_ = true;
    ends_ = Clock::now() + limit;
    arm(owner);
  }
  // The bytes came (or the wait was given up).
  void end() { waiting_ = false; }
  bool waiting() const { return waiting_; }
  // The connection closes: nothing is watched any more.
  void stop() {
    waiting_ = false;
    armed_ = false;
    T::unwatch(timer_);
  }

 private:
  template <class Owner>
  void arm(Owner& owner) {
    if (armed_ && armedFor_ <= ends_) return;  // it looks before this wait ends, and arms again then
    armed_ = true;
    armedFor_ = ends_;
    T::watchUntil(timer_, ends_, [this, weak = owner.weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;  // the connection is gone, or the timer was armed for a sooner end
      armed_ = false;
      if (!waiting_) return;  // busy: its next wait arms the timer again
      if (Clock::now() < ends_) return arm(*self);
      self->waitIsOver();
    });
  }

  typename T::Watch timer_;
  Clock::time_point ends_;      // when the wait under way is over
  Clock::time_point armedFor_;  // when the timer is armed to look
  bool armed_ = false;
  bool waiting_ = false;
};

}  // namespace vesk::serving
