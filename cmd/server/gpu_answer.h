// The GPU object of "/api/server/gpus" ({"available","gpus","ok"}), encoded once per reading:
// every caller that shares the reading sends these bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/server/gpu_info.h"

namespace vesk::server {

struct GpuAnswer {
  GpuReading reading;  // for the metrics and the history, with what could not be read
  std::string body;    // the GPU object as writeJson writes it: compact JSON, then a line feed
  // The object without the line feed, to embed in a larger document (the report).
  std::string_view json() const { return std::string_view(body).substr(0, body.size() - 1); }
};
using GpuAnswerPtr = std::shared_ptr<const GpuAnswer>;

// Keeps the reading in out and encodes it: each row a record in field order (index, name,
// memory_mb, used_mb, util, temp, state), a figure that could not be read as its 0.
void fillGpuAnswer(GpuAnswer& out, GpuReading reading);
GpuAnswerPtr makeGpuAnswer(GpuReading reading);
// {"available":false,"gpus":[],"ok":true}, one shared copy.
GpuAnswerPtr unavailableGpuAnswer();

}  // namespace vesk::server
