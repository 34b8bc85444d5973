// The host's figures: the "/api/server/summary" object and the history's samples, asked of the
// OS afresh each time except the processor count, counted once at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cmd/server/hostinfo.h"
#include "shell/json.h"

namespace vesk::server {

// What the OS told us at one moment, for the summary.
struct HostFigures {
  std::string hostname;
  std::string diskPath;
  MemoryFigures memory;
  std::int64_t diskFreeGb = 0;
  std::uint64_t uptimeMs = 0;
  int cpus = 0;
};

// The twelve-key object for the given figures and time stamp.
Json hostSummaryOf(const HostFigures& f, const std::string& time);

// Host figures of one history sample, in MiB; nothing where the OS could not tell.
struct HostSample {
  std::optional<std::int64_t> memUsedMb;
  std::optional<std::int64_t> memTotalMb;
  std::optional<std::int64_t> diskFreeMb;
};

class Host {
 public:
  // Counts the processors now: every answer gives the start-up count.
  Host() : cpus_(processorsAvailable()) {}
  int cpus() const { return cpus_; }
  // The summary's disk: the working folder's volume.
  std::string diskPath() const;
  // The summary object, the OS asked afresh; takes no lock.
  Json summary() const;
  // Memory as the summary counts it and free space on the summary's disk.
  HostSample sample() const;

 private:
  int cpus_;
};

}  // namespace vesk::server
