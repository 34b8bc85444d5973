// The host figures' arithmetic and keys.
#include <gtest/gtest.h>

#include "cmd/server/host.h"
#include "cmd/server/hostinfo.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::server;
using namespace vesk::fixtures;

TEST(ServerHost, MemoryUsedPct) {
  // The share is cut to a whole percent, not rounded: 16303 - 8000 = 8303 used of 16303 is 50.9
  // and gives 50, and 2 of 3 gives 66. A total of zero gives 0 whatever is available, so nothing
  // is divided by it.
  struct Case {
    std::uint64_t total, avail, want;
  } cases[] = {{16303, 8000, 50}, {0, 0, 0}, {0, 5, 0}, {100, 100, 0}, {100, 0, 100}, {3, 1, 66}};
  for (const auto& c : cases) EXPECT_EQ(memoryUsedPct(c.total, c.avail), c.want) << c.total << " " << c.avail;
}

TEST(ServerHost, SummaryKeysAndTruncation) {
  HostFigures f;
  f.hostname = "box";
  f.diskPath = "/srv";
  f.totalPhys = (16303ULL << 20) + 1048575;  // fractions of a MiB are dropped before the percentage
  f.availPhys = (8000ULL << 20) + 1048575;
  f.diskFreeGb = 1;
  // One millisecond short of a minute counts as 59 whole seconds.
  f.uptimeMs = 59999;
  f.cpus = 4;
  Json s = hostSummaryOf(f, "2025-03-01T14:05:09+08:00");
  std::string want = std::string(R"({"arch":")") + archName() +
                     R"(","cpus":4,"disk_free_gb":1,"disk_path":"/srv","hostname":"box","memory_avail_mb":8000,)"
                     R"("memory_total_mb":16303,"memory_used_pct":50,"ok":true,"os":")" +
                     osName() + R"(","time":"2025-03-01T14:05:09+08:00","uptime_sec":59})";
  EXPECT_EQ(encodeJson(s), want);

  // With no figures set the twelve keys stay in place, and the zero total gives 0 percent.
  Json empty = hostSummaryOf(HostFigures{}, "t");
  EXPECT_EQ(keysOf(empty).size(), 12u);
  EXPECT_NE(encodeJson(empty).find(R"("memory_avail_mb":0,"memory_total_mb":0,"memory_used_pct":0)"),
            std::string::npos);
}
