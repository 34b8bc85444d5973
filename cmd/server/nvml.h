// GPU figures from NVIDIA's management library (libnvidia-ml.so.1, nvml.dll), loaded at run time
// and never linked: the server must start on machines without an NVIDIA driver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/server/gpu_info.h"
#include "shell/result.h"

namespace vesk::server {

// Our own declarations of the few library calls used. Every call answers a status, 0 for success.
namespace nvml {
using ReturnCode = int;
struct DeviceRecord;  // opaque: only the library looks inside
using Device = DeviceRecord*;
struct Memory {
  unsigned long long total;  // bytes
  unsigned long long free;
  unsigned long long used;
};
struct Utilization {
  unsigned int gpu;     // percent
  unsigned int memory;  // percent
};
inline constexpr ReturnCode kSuccess = 0;
inline constexpr int kTemperatureGpu = 0;      // the sensor on the GPU die
inline constexpr unsigned kNameBufferSize = 96;  // enough for every product name
}  // namespace nvml

// The calls, bound by name; tests fill a table of their own.
struct NvmlApi {
  nvml::ReturnCode (*init)();                                        // nvmlInit_v2
  nvml::ReturnCode (*shutdown)();                                    // nvmlShutdown
  nvml::ReturnCode (*deviceCount)(unsigned int*);                    // nvmlDeviceGetCount_v2
  nvml::ReturnCode (*handleByIndex)(unsigned int, nvml::Device*);    // nvmlDeviceGetHandleByIndex_v2
  nvml::ReturnCode (*name)(nvml::Device, char*, unsigned int);       // nvmlDeviceGetName
  nvml::ReturnCode (*memoryInfo)(nvml::Device, nvml::Memory*);       // nvmlDeviceGetMemoryInfo
  nvml::ReturnCode (*utilizationRates)(nvml::Device, nvml::Utilization*);  // nvmlDeviceGetUtilizationRates
  nvml::ReturnCode (*temperature)(nvml::Device, int, unsigned int*);  // nvmlDeviceGetTemperature
  const char* (*errorString)(nvml::ReturnCode);                      // nvmlErrorString
};

// The library's text for a status, for log lines.
std::string nvmlErrorText(const NvmlApi& api, nvml::ReturnCode s);

// Why the library did not start, and whether that may pass (a driver still loading, a GPU being
// reset, the process out of descriptors or memory) so that a later start is worth trying; a
// library that is not there, lacks a call or refuses us stays so.
struct NvmlFailure {
  std::string text;
  bool transient = false;
};
bool nvmlStatusTransient(nvml::ReturnCode s);
// Per OS (nvml_linux.cpp, nvml_windows.cpp): where the library is looked for, in order, and
// whether a loader failure may pass, told from the system's text (Linux) or code (Windows).
std::vector<std::string> nvmlLibraryCandidates();
bool loadFailureTransient(std::string_view text, unsigned long code);

// Initialises the library and reads the device count once; fails with the failing call and the
// library's text when either fails (a library that was initialised is shut down).
Result<void, NvmlFailure> startNvml(const NvmlApi& api);

// Loads the library, binds the calls and starts it; fails with the first step's reason. The
// library stays loaded and initialised for the life of the process.
Result<const NvmlApi*, NvmlFailure> openNvml();

// The figures from a started library, byte for byte what the tool gives for the same GPUs: one
// row per device in index order (at most kMaxGpuRows), a figure whose call fails is 0 (a name,
// "") and marked unread, and no device or a failing count gives "available" false, as the tool's
// failing run does.
GpuReading nvmlReadingOf(const NvmlApi& api);

}  // namespace vesk::server
