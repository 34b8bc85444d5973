#include "cmd/server/gpu_metrics.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::server {

namespace {

// A number member of a GPU record, whichever JSON number kind its source wrote it as.
std::optional<double> numberMember(const Json& record, std::string_view key) {
  const Json* v = record.find(key);
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case Json::Kind::Int:
      return static_cast<double>(v->integer());
    case Json::Kind::UInt:
      return static_cast<double>(v->uinteger());
    case Json::Kind::Double:
      return v->number();
    default:
      return std::nullopt;
  }
}

}  // namespace

void writeGpuMetrics(MetricsWriter& w, const Json& gpus) {
  const Json* available = gpus.find("available");
  w.gauge("vesk_gpu_available", "1 when the GPU figures could be read, else 0.",
          available && available->isBool() && available->boolean() ? 1 : 0);
  const Json* list = gpus.find("gpus");
  if (!list || !list->isArray()) return;
  constexpr double kMiB = 1024.0 * 1024.0;
  struct Figure {
    const char* metric;
    const char* key;
    double times, per;  // value * times / per: a percentage divided, not multiplied by 0.01, reads exactly
  };
  static constexpr Figure kFigures[] = {
      {"vesk_gpu_utilization_ratio", "util", 1, 100},
      {"vesk_gpu_memory_total_bytes", "memory_mb", kMiB, 1},
      {"vesk_gpu_memory_used_bytes", "used_mb", kMiB, 1},
      {"vesk_gpu_temperature_celsius", "temp", 1, 1},
  };
  w.family(kFigures[0].metric, MetricType::Gauge, "How busy the GPU was over the last sample period, 0 to 1.");
  w.family(kFigures[1].metric, MetricType::Gauge, "The GPU's memory, in bytes.");
  w.family(kFigures[2].metric, MetricType::Gauge, "The GPU's memory in use, in bytes.");
  w.family(kFigures[3].metric, MetricType::Gauge, "The GPU's core temperature, in degrees Celsius.");
  std::size_t position = 0;
  for (const Json& gpu : list->items()) {
    if (!gpu.isObject()) continue;
    auto index = numberMember(gpu, "index");
    std::string indexText = index ? formatMetricValue(*index) : std::to_string(position);
    ++position;
    std::string name = gpu.stringMember("name");
    for (const Figure& f : kFigures)
      if (auto v = numberMember(gpu, f.key)) w.sample(f.metric, *v * f.times / f.per, {{"index", indexText}, {"name", name}});
  }
}

}  // namespace vesk::server
