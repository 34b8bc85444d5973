// The machine's own GPU sources: the management library found and loaded at run time, the
// nvidia-smi tool on PATH, and the program log for the source lines.
#pragma once

#include "cmd/server/gpu_reader.h"

namespace vesk::server {

// VESK_GPU_SOURCE=nvidia-smi keeps the tool for good; it is read at the library's start.
GpuSources systemGpuSources();

}  // namespace vesk::server
