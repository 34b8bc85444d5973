/*
 * Supplies the GPU reader with functions that reach the real machine; building the sources loads
 * and runs nothing, since the work waits until the reader calls them.
 */
#include "cmd/server/gpu_system.h"

#include <cstdlib>
#include <string_view>

#include "cmd/server/gpu_tool.h"
#include "cmd/server/nvml.h"
#include "shell/log.h"

namespace vesk::server {

namespace {

GpuStartOutcome startLibrary() {
  const char* forced = std::getenv("VESK_GPU_SOURCE");
  // Marked as not transient, so the picker never retries and the tool stays the source.
  if (forced && std::string_view(forced) == "nvidia-smi") return {nullptr, "VESK_GPU_SOURCE=nvidia-smi", false};
  auto api = openNvml();
  if (!api) return {nullptr, api.error().text, api.error().transient};
  return {*api, "", false};
}

}  // namespace

GpuSources systemGpuSources() {
  GpuSources sources;
  sources.startLibrary = startLibrary;
  sources.runTool = [] { return os::runCapture(kGpuTool, gpuToolArguments(), kGpuBound); };
  sources.log = [](const std::string& line) { logLine(line); };
  return sources;
}

}  // namespace vesk::server
