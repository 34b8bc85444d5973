#include "cmd/server/nvml.h"

#include <cstdlib>
#include <vector>

#include "cmd/server/gpu.h"
#include "shell/os/library.h"
#include "shell/text.h"
#ifdef _WIN32
#include "shell/utf16.h"
#endif

namespace vesk::server {

namespace {

std::vector<std::string> libraryCandidates() {
#ifdef _WIN32
  // The driver puts it in the system folder; older drivers only beside nvidia-smi.exe.
  std::vector<std::string> names{"nvml.dll"};
  if (const wchar_t* programFiles = ::_wgetenv(L"ProgramFiles"); programFiles && *programFiles)
    names.push_back(toUTF8(std::wstring(programFiles)) + "\\NVIDIA Corporation\\NVSMI\\nvml.dll");
  return names;
#else
  return {"libnvidia-ml.so.1"};
#endif
}

// Binds every call or none: a partial library is no library.
Status bindNvml(const os::loadedLibrary& lib, nvmlApi& api) {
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

gpuInfo deviceRow(const nvmlApi& api, unsigned int index) {
  gpuInfo g;
  g.Index = index;
  nvml::device dev = nullptr;
  if (api.handleByIndex(index, &dev) != nvml::kSuccess) return g;
  char name[nvml::kNameBufferSize] = {};
  if (api.name(dev, name, sizeof name) == nvml::kSuccess) {
    name[sizeof name - 1] = '\0';
    // The tool's fields are read trimmed.
    g.Name = std::string(trimSpace(name));
  }
  nvml::memory mem{};
  if (api.memoryInfo(dev, &mem) == nvml::kSuccess) {
    g.Memory = static_cast<std::int64_t>(mem.total >> 20);
    g.Used = static_cast<std::int64_t>(mem.used >> 20);
  }
  nvml::utilization util{};
  if (api.utilizationRates(dev, &util) == nvml::kSuccess) g.Util = util.gpu;
  unsigned int temp = 0;
  if (api.temperature(dev, nvml::kTemperatureGpu, &temp) == nvml::kSuccess) g.Temp = temp;
  return g;
}

}  // namespace

std::string nvmlErrorText(const nvmlApi& api, nvml::status s) {
  const char* text = api.errorString ? api.errorString(s) : nullptr;
  return text && *text ? std::string(text) : "status " + std::to_string(s);
}

Status startNvml(const nvmlApi& api) {
  if (nvml::status s = api.init(); s != nvml::kSuccess) return failure("nvmlInit_v2: " + nvmlErrorText(api, s));
  unsigned int count = 0;
  if (nvml::status s = api.deviceCount(&count); s != nvml::kSuccess) {
    api.shutdown();
    return failure("nvmlDeviceGetCount_v2: " + nvmlErrorText(api, s));
  }
  return {};
}

Result<const nvmlApi*> openNvml() {
  auto lib = os::openLibrary(libraryCandidates());
  if (!lib) return failure(lib.error().text);
  static nvmlApi api{};
  if (auto bound = bindNvml(*lib, api); !bound) return failure(bound.error());
  if (auto started = startNvml(api); !started) return failure(started.error());
  return &api;
}

Json nvmlSummaryOf(const nvmlApi& api) {
  unsigned int count = 0;
  // The tool ends with a failure when it finds no GPU ("No devices were found").
  bool available = api.deviceCount(&count) == nvml::kSuccess && count > 0;
  Json gpus = Json::array();
  if (available)
    for (unsigned int i = 0; i < count; ++i) gpus.push(gpuJson(deviceRow(api, i)));
  Json answer = Json::map({{"available", available}, {"ok", true}});
  answer.set("gpus", std::move(gpus));
  return answer;
}

}  // namespace vesk::server
