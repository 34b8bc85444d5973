// The GPU figures of the server's /metrics answer, written from the GPU object.
#pragma once

#include "shell/json.h"
#include "shell/metrics.h"

namespace vesk::server {

// vesk_gpu_available, then one sample per GPU and figure, labelled by index and name.
void writeGpuMetrics(MetricsWriter& w, const Json& gpus);

}  // namespace vesk::server
