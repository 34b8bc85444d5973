// The nvidia-smi tool's output, read into GPU rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/server/gpu_info.h"
#include "shell/os/subprocess.h"
#include "shell/result.h"

namespace vesk::server {

// The tool's run: its query and output form, read by parseGpuOutput.
inline constexpr const char* kGpuTool = "nvidia-smi";
std::vector<std::string> gpuToolArguments();

// Base-10 with an optional sign, clamped to the int64 limits; nothing when it is not such an integer.
std::optional<std::int64_t> parseGpuInt(std::string_view s);
// The same, 0 when it is not an integer.
std::int64_t parseLenientInt(std::string_view s);

// One row per line of at least six comma-separated fields, in output order, at most kMaxGpuRows.
std::vector<GpuInfo> parseGpuOutput(std::string_view out);

// The reading of one tool run: unavailable unless it ran and exited with 0.
GpuReading toolReadingOf(const Result<os::ProgramRun>& run);

}  // namespace vesk::server
