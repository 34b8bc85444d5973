#include "cmd/server/gpu_reader.h"

#include "cmd/server/gpu_tool.h"
#include "cmd/server/nvml.h"

namespace vesk::server {

GpuReader::GpuReader(GpuSources sources, std::function<void(const GpuReading&)> onReading)
    : runTool_(std::move(sources.runTool)),
      onReading_(std::move(onReading)),
      picker_(std::move(sources.startLibrary), std::move(sources.log), sources.bound, sources.retryEvery,
              GpuSourcePicker::Clock::now, sources.spawn),
      // Every page poll and report reads the figures afresh; a burst of them shares one reading.
      flight_({.keep = false, .deadline = sources.bound}) {}

GpuAnswerPtr GpuReader::read() { return readFrom(picker_.current()); }

void GpuReader::readInBackground() {
  if (const NvmlApi* nvml = picker_.started()) readFrom(nvml);
}

GpuAnswerPtr GpuReader::readFrom(const NvmlApi* nvml) {
  // The reading runs on a thread of its own that may outlive this reader: it holds its own copies.
  auto got = flight_.get({}, [nvml, runTool = runTool_, onReading = onReading_](GpuAnswer& out) {
    fillGpuAnswer(out, nvml ? nvmlReadingOf(*nvml) : toolReadingOf(runTool()));
    if (onReading) onReading(out.reading);
    return FlightStamp{};
  });
  return got ? *got : unavailableGpuAnswer();
}

}  // namespace vesk::server
