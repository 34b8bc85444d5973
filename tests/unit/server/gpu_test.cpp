// GPU figures: the tool's output, the management library's answer, the reader over both (one
// bounded reading shared), the library's start and its retries, and the metrics of what was read.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/server/gpu_answer.h"
#include "cmd/server/gpu_metrics.h"
#include "cmd/server/gpu_reader.h"
#include "cmd/server/gpu_tool.h"
#include "cmd/server/nvml.h"
#include "shell/answers.h"
#include "tests/unit/fixtures.h"
#include "tests/unit/server/server_rig.h"

using namespace vesk;
using namespace vesk::server;
using namespace vesk::fixtures;

namespace {

// The GPU object as a tree, the form its answer was once built as: the oracle of its bytes.
Json gpuTree(const GpuReading& reading) {
  Json gpus = Json::array();
  for (const GpuInfo& g : reading.rows)
    gpus.push(Json::record({{"index", static_cast<long long>(g.index)},
                            {"name", g.name},
                            {"memory_mb", static_cast<long long>(g.memory)},
                            {"used_mb", static_cast<long long>(g.used)},
                            {"util", static_cast<long long>(g.util)},
                            {"temp", static_cast<long long>(g.temp)},
                            {"state", g.state}}));
  Json answer = Json::map({{"available", reading.available}, {"ok", true}});
  answer.set("gpus", std::move(gpus));
  return answer;
}

// A row's figures as one line, to compare rows whole.
std::string rowText(const GpuInfo& g) {
  return std::to_string(g.index) + "|" + g.name + "|" + std::to_string(g.memory) + "|" + std::to_string(g.used) + "|" +
         std::to_string(g.util) + "|" + std::to_string(g.temp) + "|" + g.state;
}

// The answer of one tool run, as the route sends it without its line feed.
std::string toolAnswer(int exitCode, std::string out) {
  return std::string(makeGpuAnswer(toolReadingOf(os::ProgramRun{exitCode, std::move(out)}))->json());
}

}  // namespace

TEST(ServerGpu, ParseLenientInt) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"-0", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {"1.5", 0},
      {"[N/A]", 0},
      {"12a", 0},
      {"1_000", 0},
      {"0x10", 0},
      {" 1", 0},
      {"9223372036854775807", max},
      {"9223372036854775808", max},
      {"99999999999999999999999", max},
      {"-9223372036854775808", min},
      {"-9223372036854775809", min},
      {"-99999999999999999999999", min},
      {"99999999999999999999999x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLenientInt(c.in), c.want) << c.in;
    // Only what is not an integer at all counts as unread; a clamped figure was read.
    std::string_view digits = c.in;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool integer = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    EXPECT_EQ(parseGpuInt(c.in).has_value(), integer) << c.in;
  }
}

TEST(ServerGpu, ParseOutput) {
  auto row = [](std::int64_t i, std::string n, std::int64_t m, std::int64_t u, std::int64_t ut, std::int64_t t) {
    return rowText(GpuInfo{i, std::move(n), m, u, ut, t, "ONLINE"});
  };
  struct Case {
    const char* name;
    const char* out;
    std::vector<std::string> rows;
  } cases[] = {
      {"two CRLF lines", "0, GPU A, 32768, 1024, 17, 45\r\n1, GPU B, 16384, 0, 0, 31\r\n",
       {row(0, "GPU A", 32768, 1024, 17, 45), row(1, "GPU B", 16384, 0, 0, 31)}},
      {"empty", "", {}},
      {"blank only", " \r\n\n  \n", {}},
      {"blank lines around and between", "\n\n0, A, 1, 2, 3, 4\n\n   \n1, B, 5, 6, 7, 8\n\n",
       {row(0, "A", 1, 2, 3, 4), row(1, "B", 5, 6, 7, 8)}},
      {"non-numeric util", "0, A, 100, 50, [N/A], 40", {row(0, "A", 100, 50, 0, 40)}},
      {"five fields skipped", "0, A, 1, 2, 3\n1, B, 1, 2, 3, 4", {row(1, "B", 1, 2, 3, 4)}},
      {"seven fields", "0, A, 1, 2, 3, 4, extra", {row(0, "A", 1, 2, 3, 4)}},
      {"comma in the name", "0, NVIDIA A100, PCIe, 40960, 0, 5, 30", {row(0, "NVIDIA A100", 0, 40960, 0, 5)}},
      {"signs", "+1, S, -5, +6, -0, +7", {row(1, "S", -5, 6, 0, 7)}},
      {"past int64", "0, X, 99999999999999999999, -99999999999999999999, 1, 2",
       {row(0, "X", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 1, 2)}},
      {"name kept inside", "0,  Tesla  T4 ,1,2,3,4", {row(0, "Tesla  T4", 1, 2, 3, 4)}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& g : parseGpuOutput(c.out)) got.push_back(rowText(g));
    EXPECT_EQ(got, c.rows) << c.name;
  }
}

// What the tool prints for a figure it cannot read stays 0 in the answer and is marked unread.
TEST(ServerGpu, ToolFiguresNotReadAreMarked) {
  struct Case {
    const char* line;
    std::uint8_t unread;
  } cases[] = {
      {"0, A, 100, 50, 17, 45", 0},
      {"0, A, 100, 50, [N/A], 45", kUnreadUtil},
      {"0, A, 100, 50, 17, [Not Supported]", kUnreadTemp},
      {"0, A, [N/A], [N/A], 17, 45", kUnreadMemory | kUnreadUsed},
      {"0, A, , , , ", kUnreadMemory | kUnreadUsed | kUnreadUtil | kUnreadTemp},
      {"0, A, 99999999999999999999, -1, +3, 45", 0},
      {"[N/A], A, 1, 2, 3, 4", 0},  // the index is a label, never left out
  };
  for (const auto& c : cases) {
    auto rows = parseGpuOutput(c.line);
    ASSERT_EQ(rows.size(), 1u) << c.line;
    EXPECT_EQ(rows[0].unread, c.unread) << c.line;
  }
}

// However much the tool prints, a reading holds kMaxGpuRows rows, the first ones.
TEST(ServerGpu, RowsAreCapped) {
  auto lines = [](int n, const char* end) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::to_string(i) + ", GPU " + std::to_string(i) + ", 1, 2, 3, 4" + end;
    return out;
  };
  struct Case {
    std::string out;
    std::size_t rows;
  } cases[] = {
      {lines(63, "\n"), 63},
      {lines(64, "\n"), 64},
      {lines(65, "\n"), 64},
      {lines(100000, "\r\n"), 64},
      // Lines that give no row do not count against the cap.
      {std::string(1000, '\n') + "x\ny,z\n" + lines(70, "\n"), 64},
  };
  for (const auto& c : cases) {
    auto rows = parseGpuOutput(c.out);
    ASSERT_EQ(rows.size(), c.rows) << c.out.size();
    EXPECT_EQ(rows.back().index, static_cast<std::int64_t>(c.rows) - 1);
    EXPECT_EQ(rows.back().name, "GPU " + std::to_string(c.rows - 1));
    auto answer = makeGpuAnswer(toolReadingOf(os::ProgramRun{0, c.out}));
    EXPECT_EQ(answer->reading.rows.size(), c.rows);
  }
}

TEST(ServerGpu, SummaryOfARun) {
  auto ran = toolAnswer;
  const std::string none = R"({"available":false,"gpus":[],"ok":true})";
  const std::string line = "0, A, 1, 2, 3, 4\n";
  for (auto fault : {os::RunFault::notFound, os::RunFault::notStarted, os::RunFault::timedOut,
                     os::RunFault::readFailed, os::RunFault::tooLarge})
    EXPECT_EQ(makeGpuAnswer(toolReadingOf(os::runFailure(fault, kGpuTool, kGpuBound)))->json(), none);
  EXPECT_EQ(ran(-1, line), none);
  EXPECT_EQ(ran(1, line), none);
  EXPECT_EQ(ran(0, ""), R"({"available":true,"gpus":[],"ok":true})");
  EXPECT_EQ(ran(0, line),
            R"({"available":true,"gpus":[{"index":0,"name":"A","memory_mb":1,"used_mb":2,"util":3,"temp":4,)"
            R"("state":"ONLINE"}],"ok":true})");
}

namespace {

// A management library in memory: its devices, and whether the count fails.
struct fakeGpu {
  std::string name;
  unsigned long long total, used;
  unsigned util, temp;
  bool utilFails = false;
  bool tempFails = false;
  bool memoryFails = false;
  bool handleFails = false;
};
std::vector<fakeGpu> fakeGpus;
bool fakeCountFails = false;

const fakeGpu& fakeOf(nvml::Device d) { return fakeGpus.at(reinterpret_cast<std::uintptr_t>(d) - 1); }

NvmlApi fakeNvml() {
  NvmlApi api{};
  api.deviceCount = [](unsigned int* n) -> nvml::ReturnCode {
    if (fakeCountFails) return 999;
    *n = static_cast<unsigned>(fakeGpus.size());
    return nvml::kSuccess;
  };
  api.handleByIndex = [](unsigned int i, nvml::Device* d) -> nvml::ReturnCode {
    if (fakeGpus.at(i).handleFails) return 4;
    *d = reinterpret_cast<nvml::Device>(std::uintptr_t(i) + 1);
    return nvml::kSuccess;
  };
  api.name = [](nvml::Device d, char* out, unsigned int size) -> nvml::ReturnCode {
    std::snprintf(out, size, "%s", fakeOf(d).name.c_str());
    return nvml::kSuccess;
  };
  api.memoryInfo = [](nvml::Device d, nvml::Memory* m) -> nvml::ReturnCode {
    if (fakeOf(d).memoryFails) return 3;
    *m = {fakeOf(d).total, fakeOf(d).total - fakeOf(d).used, fakeOf(d).used};
    return nvml::kSuccess;
  };
  api.utilizationRates = [](nvml::Device d, nvml::Utilization* u) -> nvml::ReturnCode {
    if (fakeOf(d).utilFails) return 3;
    *u = {fakeOf(d).util, 0};
    return nvml::kSuccess;
  };
  api.temperature = [](nvml::Device d, int sensor, unsigned int* t) -> nvml::ReturnCode {
    if (sensor != nvml::kTemperatureGpu) return 2;
    if (fakeOf(d).tempFails) return 3;
    *t = fakeOf(d).temp;
    return nvml::kSuccess;
  };
  return api;
}

}  // namespace

TEST(ServerGpu, LibraryGivesTheToolsBytes) {
  const unsigned long long MiB = 1 << 20;
  auto tool = toolAnswer;
  struct Case {
    const char* name;
    std::vector<fakeGpu> gpus;
    bool countFails;
    std::string toolAnswer;
  } cases[] = {
      {"two GPUs",
       {{"GPU A", 32768 * MiB, 1024 * MiB - 1, 17, 45}, {"GPU B", 16384 * MiB + MiB - 1, 0, 0, 31}},
       false,
       tool(0, "0, GPU A, 32768, 1023, 17, 45\n1, GPU B, 16384, 0, 0, 31\n")},
      {"an unreadable figure", {{" Tesla  T4 ", 15360 * MiB, 0, 0, 29, true}}, false,
       tool(0, "0, Tesla  T4, 15360, 0, [N/A], 29\n")},
      {"no device", {}, false, tool(6, "No devices were found\n")},
      {"a failing count", {{"A", MiB, 0, 1, 2}}, true, tool(255, "Unable to determine the number of GPUs\n")},
  };
  const NvmlApi api = fakeNvml();
  for (const auto& c : cases) {
    fakeGpus = c.gpus;
    fakeCountFails = c.countFails;
    EXPECT_EQ(makeGpuAnswer(nvmlReadingOf(api))->json(), c.toolAnswer) << c.name;
  }
  fakeGpus.clear();
  fakeCountFails = false;
}

TEST(ServerGpu, LibraryRowsAreCappedAndUnreadFiguresMarked) {
  const unsigned long long MiB = 1 << 20;
  const NvmlApi api = fakeNvml();
  fakeGpus.assign(100, fakeGpu{"G", MiB, 0, 1, 2});
  EXPECT_EQ(nvmlReadingOf(api).rows.size(), kMaxGpuRows);
  struct Case {
    fakeGpu gpu;
    std::uint8_t unread;
  } cases[] = {
      {{"A", MiB, 0, 1, 2}, 0},
      {{"A", MiB, 0, 1, 2, /*util*/ true}, kUnreadUtil},
      {{"A", MiB, 0, 1, 2, false, /*temp*/ true}, kUnreadTemp},
      {{"A", MiB, 0, 1, 2, false, false, /*memory*/ true}, kUnreadMemory | kUnreadUsed},
      {{"A", MiB, 0, 1, 2, false, false, false, /*handle*/ true}, kUnreadMemory | kUnreadUsed | kUnreadUtil | kUnreadTemp},
  };
  for (const auto& c : cases) {
    fakeGpus = {c.gpu};
    auto reading = nvmlReadingOf(api);
    ASSERT_EQ(reading.rows.size(), 1u);
    EXPECT_EQ(reading.rows[0].unread, c.unread) << int(c.unread);
  }
  fakeGpus.clear();
}

// The metrics leave out what was not read; the answer keeps its 0.
TEST(ServerGpu, MetricsLeaveOutFiguresNotRead) {
  struct Case {
    const char* out;
    std::vector<std::string> util, temp, memory, used;
  } cases[] = {
      {"0, A, 2048, 1024, 57, 91", {"{index=\"0\",name=\"A\"} 0.57"}, {"{index=\"0\",name=\"A\"} 91"},
       {"{index=\"0\",name=\"A\"} 2147483648"}, {"{index=\"0\",name=\"A\"} 1073741824"}},
      {"0, A, 2048, 1024, 57, [N/A]", {"{index=\"0\",name=\"A\"} 0.57"}, {}, {"{index=\"0\",name=\"A\"} 2147483648"},
       {"{index=\"0\",name=\"A\"} 1073741824"}},
      {"0, A, [N/A], [N/A], [N/A], 0", {}, {"{index=\"0\",name=\"A\"} 0"}, {}, {}},
      {"0, A, 1, 0, 0, 30\n1, B, 1, 0, [N/A], 31", {"{index=\"0\",name=\"A\"} 0"},
       {"{index=\"0\",name=\"A\"} 30", "{index=\"1\",name=\"B\"} 31"},
       {"{index=\"0\",name=\"A\"} 1048576", "{index=\"1\",name=\"B\"} 1048576"},
       {"{index=\"0\",name=\"A\"} 0", "{index=\"1\",name=\"B\"} 0"}},
  };
  for (const auto& c : cases) {
    GpuReading reading = toolReadingOf(os::ProgramRun{0, c.out});
    MetricsWriter w;
    writeGpuMetrics(w, reading);
    const std::string text = w.text();
    EXPECT_EQ(samplesOf(text, "vesk_gpu_available"), std::vector<std::string>{" 1"});
    EXPECT_EQ(samplesOf(text, "vesk_gpu_utilization_ratio"), c.util) << c.out;
    EXPECT_EQ(samplesOf(text, "vesk_gpu_temperature_celsius"), c.temp) << c.out;
    EXPECT_EQ(samplesOf(text, "vesk_gpu_memory_total_bytes"), c.memory) << c.out;
    EXPECT_EQ(samplesOf(text, "vesk_gpu_memory_used_bytes"), c.used) << c.out;
    // The answer still carries every figure, 0 where it was not read.
    EXPECT_EQ(makeGpuAnswer(reading)->json(), encodeJson(gpuTree(reading)));
  }
  MetricsWriter w;
  writeGpuMetrics(w, GpuReading{});
  EXPECT_EQ(samplesOf(w.text(), "vesk_gpu_available"), std::vector<std::string>{" 0"});
  EXPECT_TRUE(samplesOf(w.text(), "vesk_gpu_temperature_celsius").empty());
}

TEST(ServerGpu, AnswerIsEncodedAsWriteJsonWritesIt) {
  GpuReading reading = toolReadingOf(os::ProgramRun{0, "0, <A>, 1, 2, 3, 4\n1, B\xff, 5, 6, 7, 8\n"});
  Response res;
  writeJson(res, gpuTree(reading));
  auto answer = makeGpuAnswer(reading);
  EXPECT_EQ(answer->body, res.body);
  EXPECT_EQ(std::string(answer->json()) + "\n", res.body);
  EXPECT_EQ(unavailableGpuAnswer()->body, "{\"available\":false,\"gpus\":[],\"ok\":true}\n");
}

TEST(ServerGpu, WhichStartFailuresMayPass) {
  for (nvml::ReturnCode s : {9, 10, 11, 15, 16, 17, 18, 19, 20, 23, 27, 999}) EXPECT_TRUE(nvmlStatusTransient(s)) << s;
  for (nvml::ReturnCode s : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 25, 26}) EXPECT_FALSE(nvmlStatusTransient(s)) << s;
#ifndef _WIN32
  struct Case {
    const char* text;
    bool transient;
  } cases[] = {
      {"libnvidia-ml.so.1: cannot open shared object file: No such file or directory", false},
      {"libnvidia-ml.so.1: cannot open shared object file: Too many open files", true},
      {"libnvidia-ml.so.1: failed to map segment from shared object: Cannot allocate memory", true},
      {"libnvidia-ml.so.1: wrong ELF class: ELFCLASS32", false},
      {"/usr/lib/libnvidia-ml.so.1: undefined symbol: nvmlInit_v2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loadFailureTransient(c.text, 0), c.transient) << c.text;
#endif
  // What the start itself reports.
  static nvml::ReturnCode initStatus = 0;
  static nvml::ReturnCode countStatus = 0;
  NvmlApi api{};
  api.init = [] { return initStatus; };
  api.shutdown = [] { return nvml::kSuccess; };
  api.deviceCount = [](unsigned int* n) {
    *n = 1;
    return countStatus;
  };
  struct Start {
    nvml::ReturnCode init, count;
    const char* text;
    bool transient;
  } starts[] = {
      {9, 0, "nvmlInit_v2: status 9", true},
      {3, 0, "nvmlInit_v2: status 3", false},
      {0, 999, "nvmlDeviceGetCount_v2: status 999", true},
      {0, 4, "nvmlDeviceGetCount_v2: status 4", false},
  };
  for (const auto& c : starts) {
    initStatus = c.init;
    countStatus = c.count;
    auto started = startNvml(api);
    ASSERT_FALSE(started) << c.text;
    EXPECT_EQ(started.error().text, c.text);
    EXPECT_EQ(started.error().transient, c.transient) << c.text;
  }
  initStatus = countStatus = 0;
  EXPECT_TRUE(startNvml(api));
}

namespace {

// Starts threads the test can wait for, in place of detached ones.
struct TrackedSpawn {
  std::mutex mu;
  std::vector<std::thread> threads;
  Spawn spawn() {
    return [this](std::function<void()> work) -> Status {
      std::lock_guard<std::mutex> lock(mu);
      threads.emplace_back(std::move(work));
      return {};
    };
  }
  // Waits for every thread started so far: their outcomes are settled once this returns.
  void settle() {
    std::vector<std::thread> started;
    {
      std::lock_guard<std::mutex> lock(mu);
      started.swap(threads);
    }
    for (auto& t : started) t.join();
  }
  ~TrackedSpawn() { settle(); }
};

// A picker over scripted starts and a clock the test moves.
struct PickerRig {
  struct Script {
    std::mutex mu;
    std::condition_variable go;
    std::vector<GpuStartOutcome> outcomes;  // one per start, in order
    int held = -1;                          // the start with this number waits for `go`
    bool released = false;
    int starts = 0;
    std::vector<std::string> log;
    std::chrono::steady_clock::time_point now{};
  };
  std::shared_ptr<Script> script = std::make_shared<Script>();
  TrackedSpawn threads;  // before the picker: its threads end before it goes
  std::unique_ptr<GpuSourcePicker> picker;
  NvmlApi library{};

  explicit PickerRig(std::chrono::milliseconds firstBound = std::chrono::milliseconds(60000)) {
    auto sc = script;
    picker = std::make_unique<GpuSourcePicker>(
        [sc] {
          std::unique_lock<std::mutex> lock(sc->mu);
          int n = sc->starts++;
          if (n == sc->held) sc->go.wait(lock, [&] { return sc->released; });
          return sc->outcomes.at(static_cast<std::size_t>(n));
        },
        [sc](const std::string& line) {
          std::lock_guard<std::mutex> lock(sc->mu);
          sc->log.push_back(line);
        },
        firstBound, std::chrono::minutes(1),
        [sc] {
          std::lock_guard<std::mutex> lock(sc->mu);
          return sc->now;
        },
        threads.spawn());
  }
  ~PickerRig() { release(); }
  void advance(std::chrono::seconds by) {
    std::lock_guard<std::mutex> lock(script->mu);
    script->now += by;
  }
  void release() {
    std::lock_guard<std::mutex> lock(script->mu);
    script->released = true;
    script->go.notify_all();
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(script->mu);
    return script->log;
  }
  int starts() {
    std::lock_guard<std::mutex> lock(script->mu);
    return script->starts;
  }
};

}  // namespace

TEST(ServerGpu, TransientStartFailuresAreRetriedOnceAMinute) {
  PickerRig rig;
  rig.script->outcomes = {{nullptr, "nvmlInit_v2: driver not loaded", true},
                          {nullptr, "nvmlInit_v2: driver not loaded", true},
                          {&rig.library, "", false}};
  EXPECT_EQ(rig.picker->current(), nullptr);
  // Within the minute, no request tries again.
  for (int i = 0; i < 5; ++i) {
    rig.advance(std::chrono::seconds(11));
    EXPECT_EQ(rig.picker->current(), nullptr);
  }
  EXPECT_EQ(rig.starts(), 1);
  const std::string tool = "gpu source: nvidia-smi (nvmlInit_v2: driver not loaded)";
  // Each step moves the clock, asks, lets a retry it set off settle, and asks again.
  struct Step {
    const char* what;
    std::chrono::seconds by;
    const NvmlApi* source;
    int starts;
    std::vector<std::string> log;
  } steps[] = {
      {"after the minute, one retries; the same outcome again is not logged again", std::chrono::seconds(5), nullptr,
       2, {tool}},
      {"within the next minute, none does", std::chrono::seconds(30), nullptr, 2, {tool}},
      {"after it, the next retry starts the library", std::chrono::seconds(30), &rig.library, 3,
       {tool, "gpu source: nvml"}},
      {"once started, it is kept", std::chrono::hours(1), &rig.library, 3, {tool, "gpu source: nvml"}},
  };
  for (const auto& step : steps) {
    rig.advance(step.by);
    rig.picker->current();
    rig.threads.settle();
    EXPECT_EQ(rig.picker->current(), step.source) << step.what;
    EXPECT_EQ(rig.picker->started(), step.source) << step.what;
    EXPECT_EQ(rig.starts(), step.starts) << step.what;
    EXPECT_EQ(rig.log(), step.log) << step.what;
  }
}

TEST(ServerGpu, LastingStartFailuresAreNotRetried) {
  PickerRig rig;
  rig.script->outcomes = {{nullptr, "libnvidia-ml.so.1: cannot open shared object file: No such file or directory", false}};
  EXPECT_EQ(rig.picker->current(), nullptr);
  rig.advance(std::chrono::hours(2));
  EXPECT_EQ(rig.picker->current(), nullptr);
  rig.threads.settle();
  EXPECT_EQ(rig.starts(), 1);
  EXPECT_EQ(rig.log().size(), 1u);
}

// A start that does not answer leaves the tool in charge at its bound; no other start runs beside
// it, however long it takes, and when it does answer its outcome counts.
TEST(ServerGpu, AHungStartIsBoundedAndNeverDoubled) {
  PickerRig rig(std::chrono::milliseconds(1000));
  rig.script->held = 0;
  rig.script->outcomes = {{&rig.library, "", false}};
  EXPECT_EQ(rig.picker->current(), nullptr);
  EXPECT_EQ(rig.log(), std::vector<std::string>{"gpu source: nvidia-smi (the library did not start within 1 s)"});
  rig.advance(std::chrono::hours(1));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rig.picker->current(), nullptr);
  EXPECT_EQ(rig.picker->started(), nullptr);
  rig.release();
  rig.threads.settle();
  EXPECT_EQ(rig.picker->current(), &rig.library);
  EXPECT_EQ(rig.log().back(), "gpu source: nvml");
  EXPECT_EQ(rig.starts(), 1);
}

TEST(ServerGpu, AStartWithoutAThreadIsAFailureThatMayPass) {
  std::vector<std::string> log;
  auto now = std::chrono::steady_clock::time_point{};
  int spawns = 0;
  GpuSourcePicker refused(
      [] { return GpuStartOutcome{}; }, [&log](const std::string& line) { log.push_back(line); },
      std::chrono::milliseconds(1000), std::chrono::minutes(1), [&now] { return now; },
      [&spawns](std::function<void()>) -> Status {
        ++spawns;
        return failure("Resource temporarily unavailable");
      });
  EXPECT_EQ(refused.current(), nullptr);
  EXPECT_EQ(log, std::vector<std::string>{
                     "gpu source: nvidia-smi (no thread for the library's start: Resource temporarily unavailable)"});
  // Tried again after the minute, like any failure that may pass.
  now += std::chrono::minutes(1);
  EXPECT_EQ(refused.current(), nullptr);
  EXPECT_EQ(spawns, 2);
  EXPECT_EQ(log.size(), 1u);
}

namespace {

// A tool the test holds and releases, counting its runs; the reading names the run.
struct HeldTool {
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(true);
  GpuSources sources(std::chrono::milliseconds bound) const {
    GpuSources s = rig::noGpus();
    s.bound = bound;
    s.runTool = [runs = runs, release = release]() -> Result<os::ProgramRun> {
      int n = ++*runs;
      while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return os::ProgramRun{0, std::to_string(n) + ", run " + std::to_string(n) + ", 1, 2, 3, 4\n"};
    };
    return s;
  }
};

std::string nameOf(const GpuAnswerPtr& a) { return a->reading.rows.empty() ? "unavailable" : a->reading.rows[0].name; }

}  // namespace

TEST(ServerGpuReader, EachRequestReadsAfreshAndEveryReadingIsTold) {
  HeldTool tool;
  std::vector<std::string> told;
  GpuReader reader(tool.sources(std::chrono::milliseconds(60000)),
                   [&told](const GpuReading& r) { told.push_back(r.rows.at(0).name); });
  EXPECT_EQ(nameOf(reader.read()), "run 1");
  EXPECT_EQ(nameOf(reader.read()), "run 2");
  // Without the library the background never runs the tool.
  reader.readInBackground();
  EXPECT_EQ(*tool.runs, 2);
  EXPECT_EQ(told, (std::vector<std::string>{"run 1", "run 2"}));
}

// A reading that hangs answers its caller "available": false at the bound, and later callers at
// once; no second run starts until it ends, and then the next caller reads afresh.
TEST(ServerGpuReader, AHungReadingIsBoundedAndNeverDoubled) {
  HeldTool tool;
  *tool.release = false;
  GpuReader reader(tool.sources(std::chrono::milliseconds(200)));
  EXPECT_EQ(reader.read(), unavailableGpuAnswer());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reader.read(), unavailableGpuAnswer());
  EXPECT_EQ(*tool.runs, 1);
  *tool.release = true;
  GpuAnswerPtr next;
  for (int i = 0; i < 10000 && (!next || next == unavailableGpuAnswer()); ++i) {
    next = reader.read();
    if (next == unavailableGpuAnswer()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(nameOf(next), "run 2");
  EXPECT_EQ(*tool.runs, 2);
}

TEST(ServerGpuReader, TheLibraryOnceStartedIsReadInTheBackgroundToo) {
  const unsigned long long MiB = 1 << 20;
  fakeGpus = {{"GPU A", 32768 * MiB, 1024 * MiB, 17, 45}};
  static const NvmlApi api = fakeNvml();
  HeldTool tool;
  GpuSources sources = tool.sources(std::chrono::milliseconds(60000));
  sources.startLibrary = [] { return GpuStartOutcome{&api, "", false}; };
  std::vector<GpuReading> told;
  GpuReader reader(sources, [&told](const GpuReading& r) { told.push_back(r); });
  // Before a request has started the library, the background reads nothing.
  reader.readInBackground();
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(reader.read()->json(), toolAnswer(0, "0, GPU A, 32768, 1024, 17, 45\n"));
  reader.readInBackground();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].rows.at(0).name, "GPU A");
  EXPECT_EQ(*tool.runs, 0);
  fakeGpus.clear();
}
