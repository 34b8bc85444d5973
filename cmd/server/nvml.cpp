#include "cmd/server/nvml.h"

#include <string_view>
#include <vector>

#include "shell/os/library.h"
#include "shell/text.h"

namespace vesk::server {

namespace {

// Binds every call or none: a partial library is no library.
Status bindNvml(const os::LoadedLibrary& lib, NvmlApi& api) {
  const char* missing = nullptr;
  auto bind = [&](const char* name, auto& slot) {
    if (!missing && !os::bindSymbol(lib, name, slot)) missing = name;
  };
  bind("nvmlInit_v2", api.init);
  bind("nvmlShutdown", api.shutdown);
  bind("nvmlDeviceGetCount_v2", api.deviceCount);
  bind("nvmlDeviceGetHandleByIndex_v2", api.handleByIndex);
  bind("nvmlDeviceGetName", api.name);
  bind("nvmlDeviceGetMemoryInfo", api.memoryInfo);
  bind("nvmlDeviceGetUtilizationRates", api.utilizationRates);
  bind("nvmlDeviceGetTemperature", api.temperature);
  bind("nvmlErrorString", api.errorString);
  if (missing) return failure(std::string("no ") + missing + " in the library");
  return {};
}

GpuInfo deviceRow(const NvmlApi& api, unsigned int index) {
  GpuInfo g;
  g.index = index;
  g.unread = kUnreadMemory | kUnreadUsed | kUnreadUtil | kUnreadTemp;
  nvml::Device dev = nullptr;
  if (api.handleByIndex(index, &dev) != nvml::kSuccess) return g;
  char name[nvml::kNameBufferSize] = {};
  if (api.name(dev, name, sizeof name) == nvml::kSuccess) {
    name[sizeof name - 1] = '\0';
    // The tool's fields are read trimmed.
    g.name = std::string(trimSpace(name));
  }
  nvml::Memory mem{};
  if (api.memoryInfo(dev, &mem) == nvml::kSuccess) {
    g.memory = static_cast<std::int64_t>(mem.total >> 20);
    g.used = static_cast<std::int64_t>(mem.used >> 20);
    g.unread &= ~(kUnreadMemory | kUnreadUsed);
  }
  nvml::Utilization util{};
  if (api.utilizationRates(dev, &util) == nvml::kSuccess) {
    g.util = util.gpu;
    g.unread &= ~kUnreadUtil;
  }
  unsigned int temp = 0;
  if (api.temperature(dev, nvml::kTemperatureGpu, &temp) == nvml::kSuccess) {
    g.temp = temp;
    g.unread &= ~kUnreadTemp;
  }
  return g;
}

}  // namespace

std::string nvmlErrorText(const NvmlApi& api, nvml::ReturnCode s) {
  const char* text = api.errorString ? api.errorString(s) : nullptr;
  return text && *text ? std::string(text) : "status " + std::to_string(s);
}

bool nvmlStatusTransient(nvml::ReturnCode s) {
  switch (s) {
    case 9:    // driver not loaded: it may still be loading
    case 10:   // timeout
    case 11:   // interrupt trouble
    case 15:   // GPU lost, until it is back on the bus
    case 16:   // reset required
    case 17:   // the operating system blocked the device (or ran out of something)
    case 18:   // driver and library versions differ until the driver module is reloaded
    case 19:   // in use
    case 20:   // out of memory
    case 23:   // out of resources
    case 27:   // not ready yet
    case 999:  // unknown
      return true;
    default:
      return false;
  }
}

Result<void, NvmlFailure> startNvml(const NvmlApi& api) {
  if (nvml::ReturnCode s = api.init(); s != nvml::kSuccess)
    return failureOf(NvmlFailure{"nvmlInit_v2: " + nvmlErrorText(api, s), nvmlStatusTransient(s)});
  unsigned int count = 0;
  if (nvml::ReturnCode s = api.deviceCount(&count); s != nvml::kSuccess) {
    api.shutdown();
    return failureOf(NvmlFailure{"nvmlDeviceGetCount_v2: " + nvmlErrorText(api, s), nvmlStatusTransient(s)});
  }
  return {};
}

Result<const NvmlApi*, NvmlFailure> openNvml() {
  auto lib = os::openLibrary(nvmlLibraryCandidates());
  if (!lib) return failureOf(NvmlFailure{lib.error().text, loadFailureTransient(lib.error().text, lib.error().code)});
  static NvmlApi api{};
  if (auto bound = bindNvml(*lib, api); !bound) return failureOf(NvmlFailure{bound.error(), false});
  if (auto started = startNvml(api); !started) return failureOf(started.error());
  return &api;
}

GpuReading nvmlReadingOf(const NvmlApi& api) {
  GpuReading reading;
  unsigned int count = 0;
  // The tool ends with a failure when it finds no GPU ("No devices were found").
  reading.available = api.deviceCount(&count) == nvml::kSuccess && count > 0;
  if (reading.available) {
    unsigned int taken = count < kMaxGpuRows ? count : static_cast<unsigned int>(kMaxGpuRows);
    reading.rows.reserve(taken);
    for (unsigned int i = 0; i < taken; ++i) reading.rows.push_back(deviceRow(api, i));
  }
  return reading;
}

}  // namespace vesk::server
