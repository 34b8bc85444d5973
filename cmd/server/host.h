// The host metrics object of "/api/server/summary".
#pragma once

#include <cstdint>
#include <string>

#include "shell/json.h"

namespace vesk::server {

// What the OS told us at one moment.
struct HostFigures {
  std::string hostname;
  std::string diskPath;
  std::uint64_t totalPhys = 0;  // bytes
  std::uint64_t availPhys = 0;  // bytes
  std::int64_t diskFreeGb = 0;
  std::uint64_t uptimeMs = 0;
  int cpus = 0;
};

// (total - avail) * 100 / total on the truncated MiB figures; 0 when total is 0.
std::uint64_t memoryUsedPct(std::uint64_t totalMb, std::uint64_t availMb);

// The twelve-key object for the given figures and time stamp.
Json hostSummaryOf(const HostFigures& f, const std::string& time);

// Queries the OS afresh and builds the object; takes no lock.
Json hostSummary();

}  // namespace vesk::server
