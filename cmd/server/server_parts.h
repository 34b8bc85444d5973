// The server's parts, made once by main (and by each test for itself) and handed to the routes.
// Beside them only the loaded management library (nvml.cpp) and the frame's answer counts
// (metrics.h) are the process's own.
#pragma once

#include "cmd/server/gpu_reader.h"
#include "cmd/server/history.h"
#include "cmd/server/host.h"
#include "cmd/server/log_ring.h"
#include "cmd/server/presence.h"
#include "cmd/server/report.h"

namespace vesk::server {

struct ServerParts {
  // The GPUs are read through the given sources; every reading is kept in the history.
  explicit ServerParts(GpuSources gpuSources, PresenceOptions presenceOptions = {},
                       ServerHistory::Clock historyClock = [] { return std::chrono::system_clock::now(); })
      : presence(log, std::move(presenceOptions)),
        history(std::move(historyClock)),
        gpus(std::move(gpuSources), [this](const GpuReading& reading) { history.recordGpus(reading); }),
        report(presence, host, gpus) {}
  ServerParts(const ServerParts&) = delete;
  ServerParts& operator=(const ServerParts&) = delete;

  Host host;
  LogRing log;
  Presence presence;
  ServerHistory history;
  GpuReader gpus;
  Report report;
};

}  // namespace vesk::server
