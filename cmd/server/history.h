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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/server/gpu.h"
#include "shell/request.h"

namespace vesk::server {

inline constexpr std::int64_t kHistoryStepSeconds = 5;
inline constexpr std::size_t kHistorySlots = 720;  // one hour

// Host figures of one sample; nothing where the OS could not tell.
struct HostSample {
  std::optional<std::int64_t> memUsedMb;
  std::optional<std::int64_t> memTotalMb;
  std::optional<std::int64_t> diskFreeMb;
};

// Memory as the summary counts it and free space on the summary's disk (the working folder).
HostSample readHostSample();

class ServerHistory {
 public:
  using clock = std::function<std::chrono::system_clock::time_point()>;
  // The slot the clock shows at construction is the first one ever sent.
  explicit ServerHistory(clock now = [] { return std::chrono::system_clock::now(); });

  // Each writes the current slot; a second sample in the same slot replaces the first.
  void recordHost(const HostSample& sample);
  // The slot's GPU figures become those of this reading: a figure it could not read, every GPU of
  // a failed reading and a GPU it did not list are gaps.
  void recordGpus(const GpuReading& reading);

  // The answer, compact JSON and a line feed; kept while no sample comes and the slot stays.
  std::shared_ptr<const std::string> answer();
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

  // The ring position of slot, emptied first when it still holds an older slot; under mu_.
  std::size_t claim(std::int64_t slot);
  // The series of a GPU index: found, made or taken over from one gone from the window; nullptr
  // when all kMaxGpuRows are in use. Under mu_.
  GpuSeries* seriesOf(std::int64_t index, std::int64_t slot);
  void build(std::string& out, std::int64_t now);

  clock now_;
  std::int64_t firstSlot_;
  std::mutex mu_;
  std::array<std::int64_t, kHistorySlots> held_;  // the slot each position holds
  std::array<std::int32_t, kHistorySlots> memUsed_;
  std::array<std::int64_t, kHistorySlots> diskFree_;  // MiB of a large volume may pass 2^31
  std::optional<std::int64_t> memTotal_;
  std::vector<GpuSeries> gpus_;  // at most kMaxGpuRows, in the order they first came
  // Bumped by every sample. It and what the kept answer shows are written under mu_ but read
  // without it by answerReady, so that the I/O thread never waits for a build.
  std::atomic<std::uint64_t> version_{0};
  std::shared_ptr<const std::string> kept_;
  std::atomic<std::uint64_t> keptVersion_{0};
  std::atomic<std::int64_t> keptSlot_{kGap64};  // no slot: nothing kept
};

// The process-wide ring; its first slot is that of its first use.
ServerHistory& theServerHistory();

// Samples on a thread of its own, at once and then on every 5 s boundary: the host figures, and
// the GPUs when a request has already chosen the library as their source (gpu.h). The thread
// never holds the process: the server ends without waiting for it.
void startHistorySampler(ServerHistory& history);

// "/api/server/history": the ring (the route serves GET only).
void handleHistory(ServerHistory& history, const Request& req, Response& res);

}  // namespace vesk::server
