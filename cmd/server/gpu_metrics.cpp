/*
 * Writes one GPU reading as gauges, the availability first. One table of figures then drives both
 * the family declarations and the samples of each GPU, so the two cannot drift apart.
 */
#include "cmd/server/gpu_metrics.h"

#include <string>

namespace vesk::server {

void writeGpuMetrics(MetricsWriter& w, const GpuReading& reading) {
  w.gauge("vesk_gpu_available", "1 when the GPU figures could be read, else 0.", reading.available ? 1 : 0);
  constexpr double kMiB = 1024.0 * 1024.0;
  struct Figure {
    const char* metric;
    std::int64_t GpuInfo::*field;
    std::uint8_t unread;
    double times, per;  // value * times / per: a percentage divided, not multiplied by 0.01, reads exactly
    const char* help;
  };
  static constexpr Figure kFigures[] = {
      {"vesk_gpu_utilization_ratio", &GpuInfo::util, kUnreadUtil, 1, 100,
       "How busy the GPU was over the last sample period, 0 to 1."},
      {"vesk_gpu_memory_total_bytes", &GpuInfo::memory, kUnreadMemory, kMiB, 1, "The GPU's memory, in bytes."},
      {"vesk_gpu_memory_used_bytes", &GpuInfo::used, kUnreadUsed, kMiB, 1, "The GPU's memory in use, in bytes."},
      {"vesk_gpu_temperature_celsius", &GpuInfo::temp, kUnreadTemp, 1, 1,
       "The GPU's core temperature, in degrees Celsius."},
  };
  // Families are declared even when the reading has no rows.
  for (const Figure& f : kFigures) w.family(f.metric, MetricType::Gauge, f.help);
  for (const GpuInfo& gpu : reading.rows) {
    std::string index = std::to_string(gpu.index);
    // The unread bit is tested first, since the field's 0 is then no measurement. A util of 37
    // gives 37 * 1 / 100 = 0.37, and 2 MiB gives 2 * 1048576 / 1 = 2097152 bytes.
    for (const Figure& f : kFigures)
      if (!(gpu.unread & f.unread))
        w.sample(f.metric, static_cast<double>(gpu.*f.field) * f.times / f.per, {{"index", index}, {"name", gpu.name}});
  }
}

}  // namespace vesk::server
