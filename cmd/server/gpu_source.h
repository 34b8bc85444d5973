// Where the GPU figures come from: NVIDIA's management library once it has started, else the
// nvidia-smi tool. A start that failed for a reason that may pass (a driver still loading, no
// descriptors left, a start that did not answer in time) is tried again in the background, at
// most once per `retryEvery` and never while another start is still running; an outcome is
// logged ("gpu source: …") unless it repeats the last one logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cmd/server/nvml.h"
#include "shell/deadline.h"

namespace vesk::server {

struct GpuStartOutcome {
  const NvmlApi* api = nullptr;  // set when the library started
  std::string reason;            // why not
  bool transient = false;        // worth another try later
};

class GpuSourcePicker {
 public:
  using Clock = std::chrono::steady_clock;
  using Start = std::function<GpuStartOutcome()>;
  using Log = std::function<void(const std::string&)>;
  // start runs on a thread of its own (from spawn), so that one that never answers holds no caller.
  GpuSourcePicker(Start start, Log log, std::chrono::milliseconds firstBound, Clock::duration retryEvery,
                  std::function<Clock::time_point()> now = Clock::now, Spawn spawn = runDetached);
  // The library to read from, or nullptr for the tool. The first call starts the library and
  // waits for it up to firstBound, as do the calls that come meanwhile; later calls never wait,
  // but may set off a retry.
  const NvmlApi* current();
  // The library when it has started, else nullptr; never starts or retries anything.
  const NvmlApi* started() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the start threads, which may outlive the picker
};

}  // namespace vesk::server
