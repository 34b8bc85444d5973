// GPU figures: the tool's output, the management library's answer, one run shared.
#include <gtest/gtest.h>

#include "cmd/server/gpu.h"
#include "cmd/server/nvml.h"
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
  for (const auto& c : cases) EXPECT_EQ(parseLenientInt(c.in), c.want) << c.in;
}

TEST(ServerGpu, ParseOutput) {
  auto row = [](std::int64_t i, std::string n, std::int64_t m, std::int64_t u, std::int64_t ut, std::int64_t t) {
    return encodeJSON(gpuJson(gpuInfo{i, std::move(n), m, u, ut, t, "ONLINE"}));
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
    for (const auto& g : parseGpuOutput(c.out)) got.push_back(encodeJSON(gpuJson(g)));
    EXPECT_EQ(got, c.rows) << c.name;
  }
}

TEST(ServerGpu, SummaryOfARun) {
  auto ran = [](int exitCode, std::string out) { return encodeJSON(gpuSummaryOf(os::programRun{exitCode, out})); };
  const std::string none = R"({"available":false,"gpus":[],"ok":true})";
  const std::string line = "0, A, 1, 2, 3, 4\n";
  for (auto fault : {os::runFault::notFound, os::runFault::notStarted, os::runFault::timedOut,
                     os::runFault::readFailed, os::runFault::tooLarge})
    EXPECT_EQ(encodeJSON(gpuSummaryOf(os::runFailure(fault, "nvidia-smi", kGpuToolBound))), none);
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
};
std::vector<fakeGpu> fakeGpus;
bool fakeCountFails = false;

const fakeGpu& fakeOf(nvml::device d) { return fakeGpus.at(reinterpret_cast<std::uintptr_t>(d) - 1); }

nvmlApi fakeNvml() {
  nvmlApi api{};
  api.deviceCount = [](unsigned int* n) -> nvml::status {
    if (fakeCountFails) return 999;
    *n = static_cast<unsigned>(fakeGpus.size());
    return nvml::kSuccess;
  };
  api.handleByIndex = [](unsigned int i, nvml::device* d) -> nvml::status {
    *d = reinterpret_cast<nvml::device>(std::uintptr_t(i) + 1);
    return nvml::kSuccess;
  };
  api.name = [](nvml::device d, char* out, unsigned int size) -> nvml::status {
    std::snprintf(out, size, "%s", fakeOf(d).name.c_str());
    return nvml::kSuccess;
  };
  api.memoryInfo = [](nvml::device d, nvml::memory* m) -> nvml::status {
    *m = {fakeOf(d).total, fakeOf(d).total - fakeOf(d).used, fakeOf(d).used};
    return nvml::kSuccess;
  };
  api.utilizationRates = [](nvml::device d, nvml::utilization* u) -> nvml::status {
    if (fakeOf(d).utilFails) return 3;
    *u = {fakeOf(d).util, 0};
    return nvml::kSuccess;
  };
  api.temperature = [](nvml::device d, int sensor, unsigned int* t) -> nvml::status {
    if (sensor != nvml::kTemperatureGpu) return 2;
    *t = fakeOf(d).temp;
    return nvml::kSuccess;
  };
  return api;
}

}  // namespace

TEST(ServerGpu, LibraryGivesTheToolsBytes) {
  const unsigned long long MiB = 1 << 20;
  auto tool = [](int exitCode, std::string out) { return encodeJSON(gpuSummaryOf(os::programRun{exitCode, out})); };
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
  const nvmlApi api = fakeNvml();
  for (const auto& c : cases) {
    fakeGpus = c.gpus;
    fakeCountFails = c.countFails;
    EXPECT_EQ(encodeJSON(nvmlSummaryOf(api)), c.toolAnswer) << c.name;
  }
  fakeGpus.clear();
  fakeCountFails = false;
}

TEST(ServerGpu, CallersDuringARunShareIt) {
  sharedRun flight;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto tool = [&] {
    int n = ++runs;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Json::map({{"run", n}});
  };
  const int callers = 6;
  std::vector<std::string> answers(callers);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { answers[0] = encodeJSON(joinOrRun(flight, tool)); });
  while (runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 1; i < callers; ++i)
    threads.emplace_back([&, i] { answers[i] = encodeJSON(joinOrRun(flight, tool)); });
  auto joined = [&] {
    std::lock_guard<std::mutex> lock(flight.mu);
    return flight.joined;
  };
  while (joined() < callers - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  for (const auto& a : answers) EXPECT_EQ(a, R"({"run":1})");
  // Nothing is kept: the next caller runs the tool again.
  EXPECT_EQ(encodeJSON(joinOrRun(flight, tool)), R"({"run":2})");
  // A run that throws fails its callers alike and is not kept either.
  EXPECT_THROW(joinOrRun(flight, []() -> Json { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(encodeJSON(joinOrRun(flight, tool)), R"({"run":3})");
}
