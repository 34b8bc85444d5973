// The history's sampler: on a thread of its own, at once and then on every 5 s boundary, the host
// figures, and the GPUs when a request has already chosen the library as their source.
#pragma once

#include "cmd/server/gpu_reader.h"
#include "cmd/server/history.h"
#include "cmd/server/host.h"
#include "shell/result.h"

namespace vesk::server {

// The thread never holds the process: the server ends without waiting for it. Its parts must
// outlive it (the program's are never destroyed).
Status startHistorySampler(ServerHistory& history, const Host& host, GpuReader& gpus);

}  // namespace vesk::server
