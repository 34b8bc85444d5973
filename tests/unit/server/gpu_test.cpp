// GPU figures: the tool's output, the management library's answer, one bounded reading shared,
// the library's start and its retries, and the metrics of what was read.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "cmd/server/gpu.h"
#include "cmd/server/gpu_metrics.h"
#include "cmd/server/nvml.h"
#include "shell/answers.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::server;
using namespace vesk::fixtures;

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
    return encodeJson(gpuJson(GpuInfo{i, std::move(n), m, u, ut, t, "ONLINE"}));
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
    for (const auto& g : parseGpuOutput(c.out)) got.push_back(encodeJson(gpuJson(g)));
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
  auto ran = [](int exitCode, std::string out) { return encodeJson(gpuSummaryOf(os::ProgramRun{exitCode, out})); };
  const std::string none = R"({"available":false,"gpus":[],"ok":true})";
  const std::string line = "0, A, 1, 2, 3, 4\n";
  for (auto fault : {os::RunFault::notFound, os::RunFault::notStarted, os::RunFault::timedOut,
                     os::RunFault::readFailed, os::RunFault::tooLarge})
    EXPECT_EQ(encodeJson(gpuSummaryOf(os::runFailure(fault, "nvidia-smi", kGpuToolBound))), none);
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
  auto tool = [](int exitCode, std::string out) { return encodeJson(gpuSummaryOf(os::ProgramRun{exitCode, out})); };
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
    EXPECT_EQ(encodeJson(nvmlSummaryOf(api)), c.toolAnswer) << c.name;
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
    EXPECT_EQ(makeGpuAnswer(reading)->json(), encodeJson(gpuSummaryOf(os::ProgramRun{0, c.out})));
  }
  MetricsWriter w;
  writeGpuMetrics(w, GpuReading{});
  EXPECT_EQ(samplesOf(w.text(), "vesk_gpu_available"), std::vector<std::string>{" 0"});
  EXPECT_TRUE(samplesOf(w.text(), "vesk_gpu_temperature_celsius").empty());
}

TEST(ServerGpu, AnswerIsEncodedAsWriteJsonWritesIt) {
  GpuReading reading = toolReadingOf(os::ProgramRun{0, "0, <A>, 1, 2, 3, 4\n1, B\xff, 5, 6, 7, 8\n"});
  Response res;
  writeJson(res, gpuObject(reading));
  auto answer = makeGpuAnswer(reading);
  EXPECT_EQ(answer->body, res.body);
  EXPECT_EQ(std::string(answer->json()) + "\n", res.body);
  EXPECT_EQ(unavailableGpuAnswer()->body, "{\"available\":false,\"gpus\":[],\"ok\":true}\n");
}

namespace {

// A reading the test lets finish when it wants; counts how many were started.
struct heldReading {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::function<GpuAnswerPtr()> read() {
    return [this] {
      int n = ++started;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return makeGpuAnswer(GpuReading{true, {GpuInfo{n, "run " + std::to_string(n)}}});
    };
  }
};

bool readingRuns(GpuFlight& flight) {
  std::lock_guard<std::mutex> lock(flight.mu);
  return flight.current.valid();
}

void waitUntilIdle(GpuFlight& flight) {
  while (readingRuns(flight)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST(ServerGpu, CallersDuringAReadingShareOneAnswer) {
  GpuFlight flight;
  heldReading held;
  const auto late = unavailableGpuAnswer();
  const auto bound = std::chrono::milliseconds(60000);
  const int callers = 6;
  std::vector<GpuAnswerPtr> answers(callers);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { answers[0] = readShared(flight, bound, held.read(), late); });
  while (held.started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 1; i < callers; ++i)
    threads.emplace_back([&, i] { answers[i] = readShared(flight, bound, held.read(), late); });
  auto joined = [&] {
    std::lock_guard<std::mutex> lock(flight.mu);
    return flight.joined;
  };
  while (joined() < callers - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  held.release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(held.started, 1);
  // One encoded answer for all of them, not a copy each.
  for (const auto& a : answers) EXPECT_EQ(a.get(), answers[0].get());
  EXPECT_EQ(answers[0]->reading.rows.at(0).name, "run 1");
  // Nothing is kept: the next caller reads again.
  waitUntilIdle(flight);
  EXPECT_EQ(readShared(flight, bound, held.read(), late)->reading.rows.at(0).name, "run 2");
  // A reading that throws answers as unavailable, and is not kept either.
  waitUntilIdle(flight);
  EXPECT_EQ(readShared(flight, bound, []() -> GpuAnswerPtr { throw std::runtime_error("boom"); }, late), late);
  waitUntilIdle(flight);
  EXPECT_EQ(readShared(flight, bound, held.read(), late)->reading.rows.at(0).name, "run 3");
}

// A reading that hangs holds its callers until its bound, then nobody: later callers answer at
// once, and no second reading starts until it ends.
TEST(ServerGpu, AHungReadingIsBounded) {
  GpuFlight flight;
  heldReading held;
  const auto late = unavailableGpuAnswer();
  const auto bound = std::chrono::milliseconds(300);
  // Its first caller waits out the bound and gets the late answer; so does one that joined.
  GpuAnswerPtr joinedAnswer;
  std::thread joiner([&] {
    while (held.started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    joinedAnswer = readShared(flight, bound, held.read(), late);
  });
  EXPECT_EQ(readShared(flight, bound, held.read(), late), late);
  joiner.join();
  EXPECT_EQ(joinedAnswer, late);
  // Past the bound, callers neither wait (the reading is still held) nor start another.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(readShared(flight, bound, held.read(), late), late);
  EXPECT_TRUE(readingRuns(flight));
  EXPECT_EQ(held.started, 1);
  {
    std::lock_guard<std::mutex> lock(flight.mu);
    EXPECT_EQ(flight.late, 22);
  }
  // Once it ends, the next caller starts a fresh reading.
  held.release = true;
  waitUntilIdle(flight);
  EXPECT_EQ(readShared(flight, bound, held.read(), late)->reading.rows.at(0).name, "run 2");
  EXPECT_EQ(held.started, 2);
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

// A picker over scripted starts and a clock the test moves.
struct pickerRig {
  struct Script {
    std::mutex mu;
    std::condition_variable go;
    std::vector<GpuStartOutcome> outcomes;  // one per start, in order
    int held = -1;                          // the start with this number waits for `go`
    bool released = false;
    std::vector<std::string> log;
    std::chrono::steady_clock::time_point now{};
  };
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<GpuSourcePicker> picker;
  NvmlApi library{};

  explicit pickerRig(std::chrono::milliseconds firstBound = std::chrono::milliseconds(60000)) {
    auto sc = script;
    auto calls = std::make_shared<std::atomic<int>>(0);
    picker = std::make_unique<GpuSourcePicker>(
        [sc, calls] {
          int n = (*calls)++;
          std::unique_lock<std::mutex> lock(sc->mu);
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
        });
  }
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
  // Retries run on their own thread: wait until the picker has settled them.
  void settle() {
    while (picker->starting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace

TEST(ServerGpu, TransientStartFailuresAreRetriedOnceAMinute) {
  pickerRig rig;
  rig.script->outcomes = {{nullptr, "nvmlInit_v2: driver not loaded", true},
                          {nullptr, "nvmlInit_v2: driver not loaded", true},
                          {&rig.library, "", false}};
  EXPECT_EQ(rig.picker->current(), nullptr);
  // Within the minute, no request tries again.
  for (int i = 0; i < 5; ++i) {
    rig.advance(std::chrono::seconds(11));
    EXPECT_EQ(rig.picker->current(), nullptr);
  }
  EXPECT_EQ(rig.picker->starts(), 1);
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
    rig.settle();
    EXPECT_EQ(rig.picker->current(), step.source) << step.what;
    EXPECT_EQ(rig.picker->starts(), step.starts) << step.what;
    EXPECT_EQ(rig.log(), step.log) << step.what;
  }
}

TEST(ServerGpu, LastingStartFailuresAreNotRetried) {
  pickerRig rig;
  rig.script->outcomes = {{nullptr, "libnvidia-ml.so.1: cannot open shared object file: No such file or directory", false}};
  EXPECT_EQ(rig.picker->current(), nullptr);
  rig.advance(std::chrono::hours(2));
  EXPECT_EQ(rig.picker->current(), nullptr);
  EXPECT_EQ(rig.picker->starts(), 1);
  EXPECT_EQ(rig.log().size(), 1u);
}

// A start that does not answer leaves the tool in charge at its bound; no other start runs beside
// it, however long it takes, and when it does answer its outcome counts.
TEST(ServerGpu, AHungStartIsBoundedAndNeverDoubled) {
  pickerRig rig(std::chrono::milliseconds(1000));
  rig.script->held = 0;
  rig.script->outcomes = {{&rig.library, "", false}};
  EXPECT_EQ(rig.picker->current(), nullptr);
  EXPECT_EQ(rig.log(), std::vector<std::string>{"gpu source: nvidia-smi (the library did not start within 1 s)"});
  rig.advance(std::chrono::hours(1));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rig.picker->current(), nullptr);
  EXPECT_EQ(rig.picker->starts(), 1);
  rig.release();
  rig.settle();
  EXPECT_EQ(rig.picker->current(), &rig.library);
  EXPECT_EQ(rig.log().back(), "gpu source: nvml");
  EXPECT_EQ(rig.picker->starts(), 1);
}
