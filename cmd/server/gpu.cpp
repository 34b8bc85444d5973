#include "cmd/server/gpu.h"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "cmd/server/history.h"
#include "cmd/server/nvml.h"
#include "shell/answers.h"
#include "shell/log.h"
#include "shell/text.h"

namespace vesk::server {

Json gpuJson(const GpuInfo& g) {
  return Json::record({{"index", static_cast<long long>(g.index)},
                       {"name", g.name},
                       {"memory_mb", static_cast<long long>(g.memory)},
                       {"used_mb", static_cast<long long>(g.used)},
                       {"util", static_cast<long long>(g.util)},
                       {"temp", static_cast<long long>(g.temp)},
                       {"state", g.state}});
}

std::optional<std::int64_t> parseGpuInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Accumulate the magnitude; past the limit the result is the limit.
  const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10)
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    v = v * 10 + d;
  }
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::int64_t parseLenientInt(std::string_view s) { return parseGpuInt(s).value_or(0); }

std::vector<GpuInfo> parseGpuOutput(std::string_view out) {
  std::vector<GpuInfo> rows;
  std::string_view text = trimSpace(out);
  while (rows.size() < kMaxGpuRows) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::string_view fields[6];
    size_t n = 0;
    // Fields after the sixth are never looked at.
    while (n < 6) {
      size_t comma = line.find(',');
      fields[n++] = line.substr(0, comma);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    if (n == 6) {
      for (auto& f : fields) f = trimSpace(f);
      GpuInfo g;
      g.index = parseLenientInt(fields[0]);
      g.name = std::string(fields[1]);
      // "[N/A]" and "[Not Supported]" are what the tool prints for a figure it cannot read.
      auto figure = [&g](std::string_view field, std::int64_t& into, std::uint8_t bit) {
        if (auto v = parseGpuInt(field)) into = *v;
        else g.unread |= bit;
      };
      figure(fields[2], g.memory, kUnreadMemory);
      figure(fields[3], g.used, kUnreadUsed);
      figure(fields[4], g.util, kUnreadUtil);
      figure(fields[5], g.temp, kUnreadTemp);
      rows.push_back(std::move(g));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return rows;
}

Json gpuObject(const GpuReading& reading) {
  Json gpus = Json::array();
  for (const auto& g : reading.rows) gpus.push(gpuJson(g));
  Json answer = Json::map({{"available", reading.available}, {"ok", true}});
  answer.set("gpus", std::move(gpus));
  return answer;
}

GpuReading toolReadingOf(const Result<os::ProgramRun>& run) {
  GpuReading reading;
  reading.available = run && run->exitCode == 0;
  if (reading.available) reading.rows = parseGpuOutput(run->out);
  return reading;
}

Json gpuSummaryOf(const Result<os::ProgramRun>& run) { return gpuObject(toolReadingOf(run)); }

GpuAnswerPtr makeGpuAnswer(GpuReading reading) {
  auto answer = std::make_shared<GpuAnswer>();
  // gpuObject's keys in writeJson's ascending order, the rows encoded one at a time: measured
  // first, so that the answer (up to megabytes of escaped names) is one allocation and no tree.
  const std::string_view head = reading.available ? "{\"available\":true,\"gpus\":[" : "{\"available\":false,\"gpus\":[";
  constexpr std::string_view tail = "],\"ok\":true}\n";
  std::string row;
  std::size_t size = head.size() + reading.rows.size() + tail.size();
  for (const auto& g : reading.rows) {
    row.clear();
    appendJson(row, gpuJson(g));
    size += row.size();
  }
  std::string& body = answer->body;
  body.reserve(size);
  body += head;
  for (std::size_t i = 0; i < reading.rows.size(); ++i) {
    if (i > 0) body.push_back(',');
    appendJson(body, gpuJson(reading.rows[i]));
  }
  body += tail;
  answer->reading = std::move(reading);
  return answer;
}

GpuAnswerPtr unavailableGpuAnswer() {
  static const GpuAnswerPtr* const none = new GpuAnswerPtr(makeGpuAnswer({}));
  return *none;
}

GpuAnswerPtr readShared(GpuFlight& flight, std::chrono::milliseconds bound, std::function<GpuAnswerPtr()> read,
                        const GpuAnswerPtr& late) {
  std::unique_lock<std::mutex> lock(flight.mu);
  const auto now = std::chrono::steady_clock::now();
  if (flight.current.valid()) {
    // A reading past its bound is hung: nobody waits for it any more, and none starts beside it.
    if (now >= flight.deadline) {
      ++flight.late;
      return late;
    }
    ++flight.joined;
  } else {
    auto done = std::make_shared<std::promise<GpuAnswerPtr>>();
    flight.current = done->get_future().share();
    flight.deadline = now + bound;
    flight.joined = 0;
    flight.late = 0;
    try {
      std::thread([&flight, done, read = std::move(read), late] {
        GpuAnswerPtr answer;
        try {
          answer = read();
        } catch (...) {
        }
        if (!answer) answer = late;
        {
          std::lock_guard<std::mutex> relock(flight.mu);
          flight.current = {};
        }
        done->set_value(std::move(answer));
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had (the process at its limits): no reading this time.
      flight.current = {};
      return late;
    }
  }
  std::shared_future<GpuAnswerPtr> running = flight.current;
  auto deadline = flight.deadline;
  lock.unlock();
  if (running.wait_until(deadline) == std::future_status::ready) return running.get();
  std::lock_guard<std::mutex> relock(flight.mu);
  ++flight.late;
  return late;
}

struct GpuSourcePicker::State {
  Start start;
  Log log;
  std::chrono::milliseconds firstBound{};
  clock::duration retryEvery{};
  std::function<clock::time_point()> now;
  mutable std::mutex mu;
  std::condition_variable changed;
  bool first = true;
  bool decided = false;  // the first start has answered, or its caller stopped waiting
  const NvmlApi* api = nullptr;
  bool running = false;  // a start is on its way (it may never answer)
  bool retry = false;    // the last start failed for a reason that may pass
  clock::time_point nextTry;
  int starts = 0;
  std::string lastLine;  // the last "gpu source" line, so that a repeated outcome is not logged again

  void logOnce(const std::string& line) {
    if (line == lastLine) return;
    lastLine = line;
    log(line);
  }
  void settle(const GpuStartOutcome& outcome) {
    running = false;
    if (outcome.api) {
      api = outcome.api;
      retry = false;
      logOnce("gpu source: nvml");
    } else {
      retry = outcome.transient;
      logOnce("gpu source: nvidia-smi (" + outcome.reason + ")");
    }
    changed.notify_all();
  }
};

GpuSourcePicker::GpuSourcePicker(Start start, Log log, std::chrono::milliseconds firstBound, clock::duration retryEvery,
                                 std::function<clock::time_point()> now)
    : state_(std::make_shared<State>()) {
  state_->start = std::move(start);
  state_->log = std::move(log);
  state_->firstBound = firstBound;
  state_->retryEvery = retryEvery;
  state_->now = std::move(now);
}

// Called with the lock held.
void GpuSourcePicker::launch(const std::shared_ptr<State>& s) {
  s->running = true;
  s->nextTry = s->now() + s->retryEvery;
  ++s->starts;
  try {
    std::thread([s] {
      GpuStartOutcome outcome;
      try {
        outcome = s->start();
      } catch (const std::exception& e) {
        outcome = {nullptr, e.what(), true};
      }
      std::lock_guard<std::mutex> lock(s->mu);
      s->settle(outcome);
    }).detach();
  } catch (const std::system_error& e) {
    s->settle({nullptr, std::string("no thread for the library's start: ") + e.what(), true});
  }
}

const NvmlApi* GpuSourcePicker::current() {
  const std::shared_ptr<State>& s = state_;
  std::unique_lock<std::mutex> lock(s->mu);
  if (s->first) {
    s->first = false;
    launch(s);
    if (!s->changed.wait_for(lock, s->firstBound, [&] { return !s->running; })) {
      // Left on its thread, and counted as a failure that may pass: a late success still takes
      // over, a late failure is logged when it comes.
      s->retry = true;
      s->logOnce("gpu source: nvidia-smi (the library did not start within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s->firstBound).count()) + " s)");
    }
    s->decided = true;
    s->changed.notify_all();
  } else if (!s->decided) {
    // Callers that come during the first start wait for it as its first caller does.
    s->changed.wait(lock, [&] { return s->decided; });
  } else if (!s->api && s->retry && !s->running && s->now() >= s->nextTry) {
    launch(s);
  }
  return s->api;
}

const NvmlApi* GpuSourcePicker::started() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->api;
}

int GpuSourcePicker::starts() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->starts;
}

bool GpuSourcePicker::starting() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

namespace {

// The library's start as the picker runs it; VESK_GPU_SOURCE=nvidia-smi keeps the tool for good.
GpuStartOutcome startLibrary() {
  const char* forced = std::getenv("VESK_GPU_SOURCE");
  if (forced && std::string_view(forced) == "nvidia-smi") return {nullptr, "VESK_GPU_SOURCE=nvidia-smi", false};
  auto api = openNvml();
  if (!api) return {nullptr, api.error().text, api.error().transient};
  return {*api, "", false};
}

GpuAnswerPtr readFigures(const NvmlApi* nvml) {
  if (nvml) return makeGpuAnswer(nvmlReadingOf(*nvml));
  return makeGpuAnswer(toolReadingOf(os::runCapture(
      "nvidia-smi",
      {"--query-gpu=index,name,memory.total,memory.used,utilization.gpu,temperature.gpu",
       "--format=csv,noheader,nounits"},
      kGpuToolBound)));
}

// Both live until the process ends, past every detached reading and start.
GpuSourcePicker& gpuSource() {
  static auto* source = new GpuSourcePicker(
      startLibrary, [](const std::string& line) { logLine(line); }, kGpuToolBound, std::chrono::minutes(1));
  return *source;
}

// Every page poll and report reads the figures afresh; a burst of them shares one reading, which
// the history keeps.
GpuAnswerPtr readThroughFlight(const NvmlApi* nvml) {
  static auto* flight = new GpuFlight;
  return readShared(
      *flight, kGpuToolBound,
      [nvml] {
        GpuAnswerPtr answer = readFigures(nvml);
        theServerHistory().recordGpus(answer->reading);
        return answer;
      },
      unavailableGpuAnswer());
}

}  // namespace

GpuAnswerPtr gpuSummaryEncoded() { return readThroughFlight(gpuSource().current()); }

void readGpusInBackground() {
  if (const NvmlApi* nvml = gpuSource().started()) readThroughFlight(nvml);
}

GpuSummaryAnswer gpuSummary() { return {gpuSummaryEncoded()}; }

void writeGpus(Response& res) {
  GpuAnswerPtr answer = gpuSummaryEncoded();
  std::string_view bytes = answer->body;
  writeSharedJson(res, bytes, std::move(answer));
}

}  // namespace vesk::server
