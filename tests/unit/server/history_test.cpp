// The last hour of figures: slots on the 5 s grid of a clock the tests move, their order past the
// ring's 720, gaps that stay null, GPUs coming and going, the answer's bytes and its route.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/server/history.h"
#include "shell/json.h"
#include "tests/unit/fixtures.h"
#include "tests/unit/server/server_rig.h"

using namespace vesk;
using namespace vesk::server;
using namespace vesk::fixtures;

namespace {

using std::chrono::system_clock;
using series = std::vector<std::optional<std::int64_t>>;

// A history on a clock of its own, starting at `start` seconds (with `ms` past it).
struct historyFixture {
  system_clock::time_point t;
  ServerHistory history;
  explicit historyFixture(std::int64_t start, int ms = 0)
      : t(std::chrono::seconds(start) + std::chrono::milliseconds(ms)), history([this] { return t; }) {}
  // The clock for parts of a whole server that share this time.
  ServerHistory::Clock clock() {
    return [this] { return t; };
  }
  void step(int slots = 1) { t += std::chrono::seconds(kHistoryStepSeconds * slots); }
  Json answer() {
    auto decoded = decodeFirstJson(*history.answer());
    EXPECT_TRUE(decoded.ok()) << *history.answer();
    return decoded.ok() ? *decoded : Json();
  }
};

HostSample memory(std::int64_t usedMb) { return {usedMb, 32000, 1000}; }

GpuInfo gpuRow(std::int64_t index, std::string name, std::int64_t util, std::uint8_t unread = 0) {
  GpuInfo g;
  g.index = index;
  g.name = std::move(name);
  g.memory = 8192;
  g.used = 100 + util;
  g.util = util;
  g.temp = 40 + util;
  g.unread = unread;
  return g;
}

GpuReading readingOf(std::vector<GpuInfo> rows) { return {true, std::move(rows)}; }

series seriesOf(const Json* array) {
  series out;
  if (!array) return out;
  for (const Json& v : array->items()) out.push_back(v.isNull() ? std::nullopt : std::optional(v.integer()));
  return out;
}
series hostSeries(const Json& a, const char* key) { return seriesOf(a.find("host")->find(key)); }
series GpuSeries(const Json& a, std::size_t gpu, const char* key) { return seriesOf(a.find("gpus")->items().at(gpu).find(key)); }
std::vector<std::int64_t> gpuIndexes(const Json& a) {
  std::vector<std::int64_t> out;
  for (const Json& g : a.find("gpus")->items()) out.push_back(g.find("index")->integer());
  return out;
}

}  // namespace

TEST(ServerHistory, ExactAnswerWithGapsAsNull) {
  // 1003.7 s lies in the slot of 1000 s; a disk past 2^31 MiB keeps its figure.
  historyFixture h(1003, 700);
  h.history.recordHost({2048, 24104, 5000000000});
  h.step();
  // A slot with GPU figures alone has no host figures; an unread utilisation is null, not its 0.
  GpuInfo a = gpuRow(0, "GPU \"A\"", 0, kUnreadUtil);
  h.history.recordGpus(readingOf({a}));
  h.step();
  h.history.recordHost({std::nullopt, std::nullopt, std::nullopt});
  h.step();  // the current slot, not sampled yet
  const std::string want =
      R"({"gpus":[{"index":0,"memory_mb":8192,"name":"GPU \"A\"","temp":[null,40,null,null],)"
      R"("used_mb":[null,100,null,null],"util":[null,null,null,null]}],)"
      R"("host":{"disk_free_mb":[5000000000,null,null,null],"mem_total_mb":24104,"mem_used_mb":[2048,null,null,null]},)"
      R"("ok":true,"start":1000,"step":5})"
      "\n";
  const std::string body = *h.history.answer();
  EXPECT_EQ(body, want);
  // Compact, integers only and every key in ascending order: what writeJson makes of it again.
  auto decoded = decodeFirstJson(body);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(encodeJson(*decoded) + "\n", body);
}

TEST(ServerHistory, OldestFirstAndOneHourAtMostPastTheRingsEnd) {
  historyFixture h(1'700'000'000);
  const std::int64_t first = 1'700'000'000;
  struct Case {
    int samples;  // one per slot from the first, the figure being the slot's number
    std::size_t length;
    std::int64_t start;
    std::int64_t firstValue;
  } cases[] = {
      {1, 1, first, 0},                                   // the server's first slot only
      {10, 10, first, 0},                                 // nothing before the server started
      {720, 720, first, 0},                               // the ring exactly full
      {721, 720, first + 5, 1},                           // the oldest slot gives way
      {2000, 720, first + 5 * 1280, 1280},                // wrapped more than twice
  };
  int done = 0;
  for (const auto& c : cases) {
    for (; done < c.samples; ++done) {
      if (done > 0) h.step();
      h.history.recordHost(memory(done));
    }
    Json a = h.answer();
    EXPECT_EQ(a.find("start")->integer(), c.start) << c.samples;
    EXPECT_EQ(a.find("step")->integer(), 5);
    series used = hostSeries(a, "mem_used_mb");
    ASSERT_EQ(used.size(), c.length) << c.samples;
    EXPECT_EQ(hostSeries(a, "disk_free_mb").size(), c.length);
    for (std::size_t i = 0; i < used.size(); ++i)
      ASSERT_EQ(used[i], c.firstValue + static_cast<std::int64_t>(i)) << c.samples << " slot " << i;
  }
  // Quiet for half an hour: the old half stays in order, the new half is null up to now.
  h.step(360);
  series used = hostSeries(h.answer(), "mem_used_mb");
  ASSERT_EQ(used.size(), 720u);
  EXPECT_EQ(used[0], 2000 - 360);
  EXPECT_EQ(used[359], 1999);
  for (std::size_t i = 360; i < 720; ++i) EXPECT_EQ(used[i], std::nullopt) << i;
  // After a silent hour and more, nothing of the old hour is sent.
  h.step(1000);
  used = hostSeries(h.answer(), "mem_used_mb");
  EXPECT_EQ(used, series(720, std::nullopt));
}

TEST(ServerHistory, GpusComeGoAndFailByIndex) {
  historyFixture h(5000);
  h.history.recordGpus(readingOf({gpuRow(3, "C", 30)}));
  h.step();
  // Index 1 comes later and is listed first; the same slot read twice keeps the later reading,
  // where C has no utilisation.
  h.history.recordGpus(readingOf({gpuRow(3, "C", 31), gpuRow(1, "A", 11)}));
  h.history.recordGpus(readingOf({gpuRow(1, "A2", 12), gpuRow(3, "C", 32, kUnreadUtil | kUnreadMemory)}));
  h.step();
  // A failed reading is a gap for every GPU.
  h.history.recordGpus({});
  h.step();
  // A reading without C leaves C a gap.
  h.history.recordGpus(readingOf({gpuRow(1, "A2", 14)}));

  Json a = h.answer();
  EXPECT_EQ(gpuIndexes(a), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(GpuSeries(a, 0, "util"), (series{std::nullopt, 12, std::nullopt, 14}));
  EXPECT_EQ(GpuSeries(a, 0, "used_mb"), (series{std::nullopt, 112, std::nullopt, 114}));
  EXPECT_EQ(GpuSeries(a, 1, "util"), (series{30, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(GpuSeries(a, 1, "temp"), (series{70, 72, std::nullopt, std::nullopt}));
  // The latest name; the latest memory that could be read.
  EXPECT_EQ(a.find("gpus")->items()[0].stringMember("name"), "A2");
  EXPECT_EQ(a.find("gpus")->items()[1].find("memory_mb")->integer(), 8192);
  // Every array as long as the window, the host's too (nothing sampled there: all null).
  for (std::size_t g = 0; g < 2; ++g)
    for (const char* key : {"temp", "used_mb", "util"}) EXPECT_EQ(GpuSeries(a, g, key).size(), 4u) << key;
  EXPECT_EQ(hostSeries(a, "mem_used_mb"), series(4, std::nullopt));
  EXPECT_TRUE(a.find("host")->find("mem_total_mb")->isNull());

  // C, last listed in the second slot, leaves the answer once its slot leaves the hour.
  h.step(kHistorySlots - 3);
  h.history.recordGpus(readingOf({gpuRow(1, "A2", 15)}));
  EXPECT_EQ(gpuIndexes(h.answer()), (std::vector<std::int64_t>{1, 3}));
  h.step();
  h.history.recordGpus(readingOf({gpuRow(1, "A2", 16)}));
  EXPECT_EQ(gpuIndexes(h.answer()), (std::vector<std::int64_t>{1}));
}

TEST(ServerHistory, AtMost64GpusAndAPlaceFreedAfterAnHour) {
  historyFixture h(9000);
  std::vector<GpuInfo> rows;
  for (int i = 0; i < 64; ++i) rows.push_back(gpuRow(i, "old", i));
  h.history.recordGpus(readingOf(rows));
  h.step();
  // Every place is taken by a GPU of the last hour: index 64 is not kept.
  h.history.recordGpus(readingOf({gpuRow(0, "old", 1), gpuRow(64, "new", 2)}));
  std::vector<std::int64_t> want(64);
  for (int i = 0; i < 64; ++i) want[i] = i;
  EXPECT_EQ(gpuIndexes(h.answer()), want);
  // An hour on, all but index 0 are gone: a new index takes a place over, with nothing of the old.
  h.step(kHistorySlots - 1);
  h.history.recordGpus(readingOf({gpuRow(0, "old", 3), gpuRow(100, "new", 4)}));
  Json a = h.answer();
  EXPECT_EQ(gpuIndexes(a), (std::vector<std::int64_t>{0, 100}));
  series util = GpuSeries(a, 1, "util");
  ASSERT_EQ(util.size(), 720u);
  EXPECT_EQ(util.back(), 4);
  util.pop_back();
  EXPECT_EQ(util, series(719, std::nullopt));
}

TEST(ServerHistory, AnswerKeptUntilASampleOrTheNextSlot) {
  historyFixture h(100);
  h.history.recordHost(memory(1));
  EXPECT_FALSE(h.history.answerReady());
  auto first = h.history.answer();
  EXPECT_TRUE(h.history.answerReady());
  EXPECT_EQ(h.history.answer(), first);
  h.history.recordHost(memory(2));
  EXPECT_FALSE(h.history.answerReady());
  auto second = h.history.answer();
  EXPECT_NE(*second, *first);
  h.step();
  EXPECT_FALSE(h.history.answerReady());
  EXPECT_EQ(hostSeries(h.answer(), "mem_used_mb"), (series{2, std::nullopt}));
}

TEST(ServerHistory, RouteAnswersGetOnlyWithEveryGpuReadingKept) {
  historyFixture h(100);
  rig::ManualClock clock;
  // The parts' own history, on the fixture's clock; the GPU reading of a request lands in it.
  GpuSources tool = rig::noGpus();
  tool.runTool = [] { return Result<os::ProgramRun>(os::ProgramRun{0, "3, GPU C, 100, 50, 17, 45\n"}); };
  ServerParts parts(tool, clock.options(), h.clock());
  Router router;
  registerAPI(router, parts);
  parts.history.recordHost(memory(7));
  Answer got = call(router, "GET", "/api/server/gpus");
  ASSERT_EQ(got.status, 200);
  Answer history = call(router, "GET", "/api/server/history");
  EXPECT_EQ(history.status, 200);
  EXPECT_EQ(history.body, *parts.history.answer());
  auto decoded = decodeFirstJson(history.body);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(hostSeries(*decoded, "mem_used_mb"), (series{7}));
  EXPECT_EQ(gpuIndexes(*decoded), std::vector<std::int64_t>{3});
  EXPECT_EQ(GpuSeries(*decoded, 0, "util"), (series{17}));
  // The other methods are refused by the route as the server registers it.
  for (const char* method : {"POST", "PUT", "DELETE", "HEAD", "get"}) {
    Answer refused = call(router, method, "/api/server/history");
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.body, "{\"ok\":false}\n") << method;
  }
}
