#include "cmd/server/gpu.h"

#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "cmd/server/nvml.h"
#include "shell/log.h"
#include "shell/text.h"

namespace vesk::server {

Json gpuJson(const gpuInfo& g) {
  return Json::record({{"index", static_cast<long long>(g.Index)},
                       {"name", g.Name},
                       {"memory_mb", static_cast<long long>(g.Memory)},
                       {"used_mb", static_cast<long long>(g.Used)},
                       {"util", static_cast<long long>(g.Util)},
                       {"temp", static_cast<long long>(g.Temp)},
                       {"state", g.State}});
}

std::int64_t parseLenientInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  // Accumulate the magnitude; past the limit the result is the limit.
  const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  std::uint64_t v = 0;
  bool clamped = false;
  for (char c : s) {
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) {
      clamped = true;
      break;
    }
    v = v * 10 + d;
  }
  if (clamped) return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::vector<gpuInfo> parseGpuOutput(std::string_view out) {
  std::vector<gpuInfo> rows;
  std::string_view text = trimSpace(out);
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::vector<std::string_view> fields;
    while (true) {
      size_t comma = line.find(',');
      fields.push_back(line.substr(0, comma));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    if (fields.size() >= 6) {
      for (auto& f : fields) f = trimSpace(f);
      gpuInfo g;
      g.Index = parseLenientInt(fields[0]);
      g.Name = std::string(fields[1]);
      g.Memory = parseLenientInt(fields[2]);
      g.Used = parseLenientInt(fields[3]);
      g.Util = parseLenientInt(fields[4]);
      g.Temp = parseLenientInt(fields[5]);
      rows.push_back(std::move(g));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return rows;
}

Json gpuSummaryOf(const Result<os::programRun>& run) {
  Json gpus = Json::array();
  bool available = run && run->exitCode == 0;
  if (available)
    for (const auto& g : parseGpuOutput(run->out)) gpus.push(gpuJson(g));
  Json answer = Json::map({{"available", available}, {"ok", true}});
  answer.set("gpus", std::move(gpus));
  return answer;
}

Json joinOrRun(sharedRun& flight, const std::function<Json()>& run) {
  std::unique_lock<std::mutex> lock(flight.mu);
  if (flight.current.valid()) {
    std::shared_future<Json> running = flight.current;
    ++flight.joined;
    lock.unlock();
    return running.get();
  }
  std::promise<Json> done;
  flight.current = done.get_future().share();
  flight.joined = 0;
  lock.unlock();
  auto finish = [&flight] {
    std::lock_guard<std::mutex> relock(flight.mu);
    flight.current = {};
  };
  Json answer;
  try {
    answer = run();
  } catch (...) {
    // Whoever joined gets the same failure, and the next caller a fresh run.
    finish();
    done.set_exception(std::current_exception());
    throw;
  }
  finish();
  done.set_value(answer);
  return answer;
}

namespace {

// The library's start, bounded like a tool run: a driver in a bad state can keep nvmlInit_v2
// busy for minutes. A start that does not answer in time is left on its own thread, and the tool
// is used for the life of the process.
Result<const nvmlApi*> openNvmlBounded() {
  auto started = std::make_shared<std::promise<Result<const nvmlApi*>>>();
  auto answer = started->get_future();
  std::thread([started] { started->set_value(openNvml()); }).detach();
  if (answer.wait_for(kGpuToolBound) != std::future_status::ready)
    return failure("the library did not start within " + std::to_string(kGpuToolBound.count()) + " s");
  return answer.get();
}

const nvmlApi* chooseGpuSource() {
  const char* forced = std::getenv("VESK_GPU_SOURCE");
  auto api = forced && std::string_view(forced) == "nvidia-smi"
                 ? Result<const nvmlApi*>(failure("VESK_GPU_SOURCE=nvidia-smi"))
                 : openNvmlBounded();
  if (!api) {
    logf("gpu source: nvidia-smi (%s)", api.error());
    return nullptr;
  }
  logf("gpu source: nvml");
  return *api;
}

}  // namespace

Json gpuSummary() {
  // Chosen at the first request and kept: the library stays initialised for the process's life.
  static const nvmlApi* const nvml = chooseGpuSource();
  // Every page poll and report reads the figures afresh; a burst of them shares one reading.
  static auto* flight = new sharedRun;  // lives until the process ends, past every detached task
  return joinOrRun(*flight, [] {
    if (nvml) return nvmlSummaryOf(*nvml);
    return gpuSummaryOf(os::runCapture(
        "nvidia-smi",
        {"--query-gpu=index,name,memory.total,memory.used,utilization.gpu,temperature.gpu",
         "--format=csv,noheader,nounits"},
        kGpuToolBound));
  });
}

}  // namespace vesk::server
