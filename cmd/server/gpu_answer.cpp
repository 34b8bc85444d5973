#include "cmd/server/gpu_answer.h"

#include "shell/json_writer.h"

namespace vesk::server {

namespace {

void writeRow(JsonWriter& w, const GpuInfo& g) {
  w.beginRecord()
      .member("index", g.index)
      .member("name", g.name)
      .member("memory_mb", g.memory)
      .member("used_mb", g.used)
      .member("util", g.util)
      .member("temp", g.temp)
      .member("state", g.state)
      .endObject();
}

}  // namespace

void fillGpuAnswer(GpuAnswer& out, GpuReading reading) {
  // The rows measured first, so that the answer (up to megabytes of escaped names) is one allocation.
  std::size_t size = 48;
  std::string row;
  for (const auto& g : reading.rows) {
    row.clear();
    JsonWriter measure(row);
    writeRow(measure, g);
    size += row.size() + 1;
  }
  out.body.clear();
  out.body.reserve(size);
  JsonWriter w(out.body);
  w.beginMap().member("available", reading.available).key("gpus").beginArray();
  for (const auto& g : reading.rows) writeRow(w, g);
  w.endArray().member("ok", true).endObject();
  out.body.push_back('\n');
  out.reading = std::move(reading);
}

GpuAnswerPtr makeGpuAnswer(GpuReading reading) {
  auto answer = std::make_shared<GpuAnswer>();
  fillGpuAnswer(*answer, std::move(reading));
  return answer;
}

GpuAnswerPtr unavailableGpuAnswer() {
  // A constant, made once and never freed, so that answers still being sent at exit hold it.
  static const GpuAnswerPtr* const none = new GpuAnswerPtr(makeGpuAnswer({}));
  return *none;
}

}  // namespace vesk::server
