// The GPU object of "/api/server/gpus": from NVIDIA's management library when it loads and
// starts (nvml.h), otherwise from a run of nvidia-smi.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.h"
#include "shell/os.h"

namespace vesk::server {

// One GPU row.
struct gpuInfo {
  std::int64_t Index = 0;
  std::string Name;
  std::int64_t Memory = 0;  // MiB
  std::int64_t Used = 0;    // MiB
  std::int64_t Util = 0;    // percent
  std::int64_t Temp = 0;    // degrees Celsius
  std::string State = "ONLINE";
};

// The wire form: a record with its keys in field order.
Json gpuJson(const gpuInfo& g);

// Base-10 with an optional sign; 0 when it is not such an integer, clamped to the int64 limits.
std::int64_t parseLenientInt(std::string_view s);

// One row per line of at least six comma-separated fields, in output order.
std::vector<gpuInfo> parseGpuOutput(std::string_view out);

// A run past this bound is killed and counts as failed.
inline constexpr std::chrono::seconds kGpuToolBound{10};

// The GPU object for the outcome of one tool run.
Json gpuSummaryOf(const Result<os::programRun>& run);

// One run shared by the callers that arrive while it is in progress: each takes a copy of its
// answer. Nothing is kept once it ends, so the next caller starts a fresh run.
struct sharedRun {
  std::mutex mu;
  std::shared_future<Json> current;  // valid while a run is in progress
  int joined = 0;                    // callers that joined the current run instead of starting one
};
Json joinOrRun(sharedRun& flight, const std::function<Json()>& run);

// Reads the figures and builds the object; requests arriving during a reading share its answer.
// The source is chosen at the first call and logged: the library, unless VESK_GPU_SOURCE is
// "nvidia-smi" or the library cannot be loaded, started or count its devices; then the tool.
Json gpuSummary();

}  // namespace vesk::server
