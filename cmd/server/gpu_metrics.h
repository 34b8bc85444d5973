// The GPU figures of the server's /metrics answer.
#pragma once

#include "cmd/server/gpu_info.h"
#include "shell/metrics.h"

namespace vesk::server {

// vesk_gpu_available, then one sample per GPU and figure, labelled by index and name; a figure
// its source could not read is left out (the answer's 0 would read as a cool, idle GPU).
void writeGpuMetrics(MetricsWriter& w, const GpuReading& reading);

}  // namespace vesk::server
