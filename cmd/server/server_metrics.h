// The server's Prometheus figures on "/metrics".
#pragma once

#include "cmd/server/server_parts.h"
#include "shell/metrics.h"

namespace vesk::server {

// Build, sessions, host, GPUs (read as "/api/server/gpus" reads them), answers by status, process.
void writeServerMetrics(MetricsWriter& w, ServerParts& parts);

}  // namespace vesk::server
