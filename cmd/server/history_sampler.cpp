#include "cmd/server/history_sampler.h"

#include <thread>

#include "shell/deadline.h"

namespace vesk::server {

Status startHistorySampler(ServerHistory& history, const Host& host, GpuReader& gpus) {
  return runDetached([&history, &host, &gpus] {
    std::int64_t last = 0;
    bool first = true;
    for (;;) {
      // A wake a little early on the wall clock finds the slot already sampled and sleeps on.
      const std::int64_t slot = history.currentSlot();
      if (first || slot != last) {
        first = false;
        last = slot;
        history.recordHost(host.sample());
        gpus.readInBackground();
      }
      std::this_thread::sleep_for(history.untilNextSlot() + std::chrono::milliseconds(10));
    }
  });
}

}  // namespace vesk::server
