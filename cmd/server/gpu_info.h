// The GPU record, as both sources give it: NVIDIA's management library (nvml.h) and the
// nvidia-smi tool (gpu.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::server {

// Figures of a row that its source could not read: the answer carries 0 (as the tool's "[N/A]"
// reads), the metrics leave them out, so that a failed sensor never reads as a cool, idle GPU.
enum gpuUnread : std::uint8_t {
  kUnreadMemory = 1,
  kUnreadUsed = 2,
  kUnreadUtil = 4,
  kUnreadTemp = 8,
};

// One GPU row.
struct gpuInfo {
  std::int64_t Index = 0;
  std::string Name;
  std::int64_t Memory = 0;  // MiB
  std::int64_t Used = 0;    // MiB
  std::int64_t Util = 0;    // percent
  std::int64_t Temp = 0;    // degrees Celsius
  std::string State = "ONLINE";
  std::uint8_t unread = 0;  // gpuUnread bits; never on the wire
};

// Rows taken from one reading at most; the rest of the tool's output or of the devices is ignored.
inline constexpr std::size_t kMaxGpuRows = 64;

// What one reading found.
struct gpuReading {
  bool available = false;
  std::vector<gpuInfo> rows;
};

}  // namespace vesk::server
