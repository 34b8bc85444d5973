// The GPU record, as both sources give it: NVIDIA's management library (nvml.h) and the
// nvidia-smi tool (gpu_tool.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::server {

// Figures of a row that its source could not read: the answer carries 0 (as the tool's "[N/A]"
// reads), the metrics leave them out, so that a failed sensor never reads as a cool, idle GPU.
enum GpuUnread : std::uint8_t {
  kUnreadMemory = 1,
  kUnreadUsed = 2,
  kUnreadUtil = 4,
  kUnreadTemp = 8,
};

// One GPU row.
struct GpuInfo {
  std::int64_t index = 0;
  std::string name;
  std::int64_t memory = 0;  // MiB
  std::int64_t used = 0;    // MiB
  std::int64_t util = 0;    // percent
  std::int64_t temp = 0;    // degrees Celsius
  std::string state = "ONLINE";
  std::uint8_t unread = 0;  // GpuUnread bits; never on the wire
};

// Rows taken from one reading at most; the rest of the tool's output or of the devices is ignored.
inline constexpr std::size_t kMaxGpuRows = 64;

// What one reading found.
struct GpuReading {
  bool available = false;
  std::vector<GpuInfo> rows;
};

}  // namespace vesk::server
