// The host figures' arithmetic and keys.
#include <gtest/gtest.h>

#include "cmd/server/host.h"
#include "cmd/server/hostinfo.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::server;
using namespace vesk::fixtures;

// The rows cover the edges too: a total of 0 gives 0 percent without dividing by it, and more
// available than total gives 0 in use.
TEST(ServerHost, MemoryInUse) {
  // Whole MiB, used = total - available, the percentage of those truncated figures.
  struct Case {
    std::uint64_t totalMb, availMb, usedMb, usedPct;
  } cases[] = {{16303, 8000, 8303, 50}, {0, 0, 0, 0}, {0, 5, 0, 0}, {100, 100, 0, 0},
               {100, 0, 100, 100},     {3, 1, 2, 66},  {100, 200, 0, 0}};
  for (const auto& c : cases) {
    // Each byte count gets 1048575 extra bytes, one short of another MiB, so rounding up would
    // show. Totals of 3 and 1 MiB must still give 2 in use and 66 percent, 200 / 3 cut down.
    const MemoryFigures m{(c.totalMb << 20) + 1048575, (c.availMb << 20) + 1048575};
    EXPECT_EQ(m.usedMb(), c.usedMb) << c.totalMb << " " << c.availMb;
    EXPECT_EQ(m.usedPct(), c.usedPct) << c.totalMb << " " << c.availMb;
  }
  // The metrics' bytes: never below 0, whatever the OS says.
  EXPECT_EQ((MemoryFigures{1000, 400}.usedPhys()), 600u);
  EXPECT_EQ((MemoryFigures{1000, 4000}.usedPhys()), 0u);
}

TEST(ServerHost, SummaryKeysAndTruncation) {
  HostFigures f;
  f.hostname = "box";
  f.diskPath = "/srv";
  // Fractions of a MiB are dropped before the percentage.
  f.memory = {(16303ULL << 20) + 1048575, (8000ULL << 20) + 1048575};
  f.diskFreeGb = 1;
  // One millisecond short of a minute: uptime_sec must be 59, cut down and not rounded to 60.
  f.uptimeMs = 59999;
  f.cpus = 4;
  Json s = hostSummaryOf(f, "2025-03-01T14:05:09+08:00");
  // The platform's own names are spliced in, so the expected bytes hold on whichever system the
  // test is built for.
  std::string want = std::string(R"({"arch":")") + archName() +
                     R"(","cpus":4,"disk_free_gb":1,"disk_path":"/srv","hostname":"box","memory_avail_mb":8000,)"
                     R"("memory_total_mb":16303,"memory_used_pct":50,"ok":true,"os":")" +
                     osName() + R"(","time":"2025-03-01T14:05:09+08:00","uptime_sec":59})";
  EXPECT_EQ(encodeJson(s), want);

  Json empty = hostSummaryOf(HostFigures{}, "t");
  EXPECT_EQ(keysOf(empty).size(), 12u);
  EXPECT_NE(encodeJson(empty).find(R"("memory_avail_mb":0,"memory_total_mb":0,"memory_used_pct":0)"),
            std::string::npos);
}

TEST(ServerHost, SampleAndSummaryReadThisMachine) {
  const Host host;
  EXPECT_EQ(host.cpus(), processorsAvailable());
  HostSample s = host.sample();
  // The three figures are optional, so this must stop the test before they are dereferenced below.
  ASSERT_TRUE(s.memTotalMb && s.memUsedMb && s.diskFreeMb);
  EXPECT_GT(*s.memTotalMb, 0);
  EXPECT_LE(*s.memUsedMb, *s.memTotalMb);
  Json summary = host.summary();
  EXPECT_EQ(keysOf(summary).size(), 12u);
  // The total is compared because it holds still between the two readings, while the available
  // memory may move.
  EXPECT_EQ(summary.find("memory_total_mb")->uinteger(), static_cast<std::uint64_t>(*s.memTotalMb));
}
