// The last hour of host and GPU figures behind "/api/server/history": one slot per 5 s of the Unix
// clock, 720 of them, in a ring whose memory is fixed by its size.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/server/gpu_info.h"
#include "cmd/server/host.h"
#include "shell/mutex.h"
#include "shell/single_flight.h"

namespace vesk::server {

inline constexpr std::int64_t kHistoryStepSeconds = 5;
inline constexpr std::size_t kHistorySlots = 720;  // one hour

class ServerHistory {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The slot the clock shows at construction is the first one ever sent.
  explicit ServerHistory(Clock now = [] { return std::chrono::system_clock::now(); });

  // Each writes the current slot; a second sample in the same slot replaces the first.
  void recordHost(const HostSample& sample) EXCLUDES(mu_);
  // The slot's GPU figures become those of this reading: a figure it could not read, every GPU of
  // a failed reading and a GPU it did not list are gaps.
  void recordGpus(const GpuReading& reading) EXCLUDES(mu_);

  // The answer, compact JSON and a line feed; kept while no sample comes and the slot stays.
  std::shared_ptr<const std::string> answer() EXCLUDES(mu_);
  // True when answer() would hand out the kept one without building (never waits for a build).
  bool answerReady() const;

  // The slot (Unix seconds / 5, rounded down) the clock shows now, and the time left in it.
  std::int64_t currentSlot() const;
  std::chrono::system_clock::duration untilNextSlot() const;

 private:
  // Stored figures: a gap is the type's lowest value, which no reading gives (values are clamped).
  static constexpr std::int32_t kGap = std::numeric_limits<std::int32_t>::min();
  static constexpr std::int64_t kGap64 = std::numeric_limits<std::int64_t>::min();
  struct GpuPoint {
    std::int32_t util = kGap;
    std::int32_t used = kGap;
    std::int32_t temp = kGap;
  };
  struct GpuSeries {
    std::int64_t index = 0;
    std::string name;
    std::optional<std::int64_t> memoryMb;
    std::int64_t lastSlot = 0;  // the latest slot a reading listed it in
    std::unique_ptr<std::array<GpuPoint, kHistorySlots>> points;
  };

  // The ring position of slot, emptied first when it still holds an older slot.
  std::size_t claim(std::int64_t slot) REQUIRES(mu_);
  // The series of a GPU index: found, made or taken over from one gone from the window; nullptr
  // when all kMaxGpuRows are in use.
  GpuSeries* seriesOf(std::int64_t index, std::int64_t slot) REQUIRES(mu_);
  void build(std::string& out, std::int64_t now) REQUIRES(mu_);

  const Clock now_;
  const std::int64_t firstSlot_;
  mutable Mutex mu_;
  std::array<std::int64_t, kHistorySlots> held_ GUARDED_BY(mu_);  // the slot each position holds
  std::array<std::int32_t, kHistorySlots> memUsed_ GUARDED_BY(mu_);
  std::array<std::int64_t, kHistorySlots> diskFree_ GUARDED_BY(mu_);  // MiB of a large volume may pass 2^31
  std::optional<std::int64_t> memTotal_ GUARDED_BY(mu_);
  std::vector<GpuSeries> gpus_ GUARDED_BY(mu_);  // at most kMaxGpuRows, in the order they first came
  // Bumped under mu_ by every sample, read without it, so that answerReady never waits for a
  // sample or a build.
  std::atomic<std::uint64_t> version_{0};
  // Exact: a clock set back to an earlier slot gets an answer of its own.
  SingleFlight<std::string> answer_{{.exact = true}};
};

}  // namespace vesk::server
