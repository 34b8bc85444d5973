// GPU figures from NVIDIA's management library (libnvidia-ml.so.1, nvml.dll), loaded at run time
// and never linked: the server must start on machines without an NVIDIA driver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/server/gpu_info.h"
#include "shell/json.h"
#include "shell/result.h"

namespace vesk::server {

// Our own declarations of the few library calls used. Every call answers a status, 0 for success.
namespace nvml {
using status = int;
struct deviceRecord;  // opaque: only the library looks inside
using device = deviceRecord*;
struct memory {
  unsigned long long total;  // bytes
  unsigned long long free;
  unsigned long long used;
};
struct utilization {
  unsigned int gpu;     // percent
  unsigned int memory;  // percent
};
inline constexpr status kSuccess = 0;
inline constexpr int kTemperatureGpu = 0;      // the sensor on the GPU die
inline constexpr unsigned kNameBufferSize = 96;  // enough for every product name
}  // namespace nvml

// The calls, bound by name; tests fill a table of their own.
struct nvmlApi {
  nvml::status (*init)();                                        // nvmlInit_v2
  nvml::status (*shutdown)();                                    // nvmlShutdown
  nvml::status (*deviceCount)(unsigned int*);                    // nvmlDeviceGetCount_v2
  nvml::status (*handleByIndex)(unsigned int, nvml::device*);    // nvmlDeviceGetHandleByIndex_v2
  nvml::status (*name)(nvml::device, char*, unsigned int);       // nvmlDeviceGetName
  nvml::status (*memoryInfo)(nvml::device, nvml::memory*);       // nvmlDeviceGetMemoryInfo
  nvml::status (*utilizationRates)(nvml::device, nvml::utilization*);  // nvmlDeviceGetUtilizationRates
  nvml::status (*temperature)(nvml::device, int, unsigned int*);  // nvmlDeviceGetTemperature
  const char* (*errorString)(nvml::status);                      // nvmlErrorString
};

// The library's text for a status, for log lines.
std::string nvmlErrorText(const nvmlApi& api, nvml::status s);

// Why the library did not start, and whether that may pass (a driver still loading, a GPU being
// reset, the process out of descriptors or memory) so that a later start is worth trying; a
// library that is not there, lacks a call or refuses us stays so.
struct nvmlFailure {
  std::string text;
  bool transient = false;
};
bool nvmlStatusTransient(nvml::status s);
// Per OS (nvml_linux.cpp, nvml_windows.cpp): where the library is looked for, in order, and
// whether a loader failure may pass, told from the system's text (Linux) or code (Windows).
std::vector<std::string> nvmlLibraryCandidates();
bool loadFailureTransient(std::string_view text, unsigned long code);

// Initialises the library and reads the device count once; fails with the failing call and the
// library's text when either fails (a library that was initialised is shut down).
Result<void, nvmlFailure> startNvml(const nvmlApi& api);

// Loads the library, binds the calls and starts it; fails with the first step's reason. The
// library stays loaded and initialised for the life of the process.
Result<const nvmlApi*, nvmlFailure> openNvml();

// The figures from a started library, byte for byte what the tool gives for the same GPUs: one
// row per device in index order (at most kMaxGpuRows), a figure whose call fails is 0 (a name,
// "") and marked unread, and no device or a failing count gives "available" false, as the tool's
// failing run does.
gpuReading nvmlReadingOf(const nvmlApi& api);
Json nvmlSummaryOf(const nvmlApi& api);

}  // namespace vesk::server
