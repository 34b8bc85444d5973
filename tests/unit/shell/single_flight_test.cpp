// One build shared by the callers that come during it: kept per version, joined, recycled, and
// bounded by a deadline when it hangs on a thread of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/single_flight.h"

using namespace vesk;

namespace {

using Text = SingleFlight<std::string>;

Text::Build writes(std::string text, FlightStamp shows) {
  return [text, shows](std::string& out) {
    out = text;
    return shows;
  };
}

std::string valueOf(const Result<Text::Value>& got) { return got ? **got : "failed: " + got.error(); }

// A build the test lets finish when it wants; counts the builds started.
struct HeldBuild {
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  Text::Build build() const {
    return [started = started, release = release](std::string& out) {
      int n = ++*started;
      while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      out = "run " + std::to_string(n);
      return FlightStamp{};
    };
  }
};

void waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 60000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done());
}

}  // namespace

TEST(SingleFlight, OneBuildAtATimeAndEveryCallerCovered) {
  Text flight({.recycle = true});
  std::atomic<int> inside{0}, most{0};
  std::atomic<std::uint64_t> version{1};
  auto build = [&](std::string& out) {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::uint64_t v = version.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widens the window for overlaps
    out = "v" + std::to_string(v);
    --inside;
    return FlightStamp{v, 0};
  };
  std::vector<std::thread> callers;
  std::atomic<int> stale{0};
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::uint64_t want = version.load();
        auto got = flight.get({want, 0}, build);
        if (!got || std::stoull((*got)->substr(1)) < want) ++stale;
        if (i % 10 == 0) ++version;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_LE(flight.tally().builds, version.load());
  // Unchanged: the same value; a value still held is never written over, even when recycling.
  auto a = flight.get({version.load(), 0}, build).value();
  EXPECT_EQ(a, flight.get({version.load(), 0}, build).value());
  EXPECT_TRUE(flight.ready({version.load(), 0}));
  const std::string before = *a;
  ++version;
  EXPECT_FALSE(flight.ready({version.load(), 0}));
  auto b = flight.get({version.load(), 0}, build).value();
  EXPECT_NE(*b, before);
  EXPECT_EQ(*a, before);
}

TEST(SingleFlight, WhatAKeptValueServes) {
  struct Case {
    const char* what;
    FlightOptions options;
    FlightStamp kept, want;
    bool served;
  } cases[] = {
      {"the same stamp", {}, {3, 10}, {3, 10}, true},
      {"an older version", {}, {3, 10}, {2, 10}, true},
      {"an older period", {}, {3, 10}, {3, 9}, true},
      {"a newer version", {}, {3, 10}, {4, 10}, false},
      {"a newer period", {}, {3, 10}, {3, 11}, false},
      {"exact: the same stamp", {.exact = true}, {3, 10}, {3, 10}, true},
      {"exact: a clock set back", {.exact = true}, {3, 10}, {3, 9}, false},
      {"nothing kept", {.keep = false}, {3, 10}, {3, 10}, false},
  };
  for (const auto& c : cases) {
    Text flight(c.options);
    ASSERT_TRUE(flight.get(c.kept, writes("first", c.kept))) << c.what;
    EXPECT_EQ(flight.ready(c.want), c.served) << c.what;
    EXPECT_EQ(valueOf(flight.get(c.want, writes("second", c.want))), c.served ? "first" : "second") << c.what;
  }
}

TEST(SingleFlight, AFailedBuildKeepsNothing) {
  Text flight;
  auto held = flight.get({1, 0}, writes("one", {1, 0})).value();
  EXPECT_THROW(flight.get({2, 0}, [](std::string&) -> FlightStamp { throw std::runtime_error("no memory"); }),
               std::runtime_error);
  EXPECT_FALSE(flight.ready({1, 0}));
  // Neither the failed build nor the older value stands in for version 2.
  EXPECT_EQ(valueOf(flight.get({2, 0}, writes("two", {2, 0}))), "two");
  EXPECT_EQ(*held, "one");
}

TEST(SingleFlight, JoinersTakeTheBuildUnderWayOrLookAgain) {
  for (bool join : {true, false}) {
    Text flight({.joinBuild = join});
    HeldBuild held;
    Result<Text::Value> first = failure("unset"), second = failure("unset");
    std::thread starter([&] { first = flight.get({1, 0}, held.build()); });
    waitUntil([&] { return *held.started == 1; });
    // Wants more than the build under way will show: taken as it is, or built again after it.
    std::thread joiner([&] { second = flight.get({5, 0}, writes("built for 5", {5, 0})); });
    waitUntil([&] { return flight.tally().joined == 1; });
    *held.release = true;
    starter.join();
    joiner.join();
    EXPECT_EQ(valueOf(first), "run 1") << join;
    EXPECT_EQ(valueOf(second), join ? "run 1" : "built for 5") << join;
  }
}

TEST(SingleFlight, ABoundedBuildIsSharedAndNotKept) {
  Text flight({.keep = false, .deadline = std::chrono::milliseconds(60000)});
  HeldBuild held;
  const int callers = 6;
  std::vector<Result<Text::Value>> values(callers, failure("unset"));
  std::vector<std::thread> threads;
  threads.emplace_back([&] { values[0] = flight.get({}, held.build()); });
  waitUntil([&] { return *held.started == 1; });
  for (int i = 1; i < callers; ++i) threads.emplace_back([&, i] { values[i] = flight.get({}, held.build()); });
  waitUntil([&] { return flight.tally().joined == callers - 1; });
  *held.release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(*held.started, 1);
  // One value for all of them, not a copy each.
  for (const auto& v : values) {
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get(), values[0]->get());
  }
  EXPECT_EQ(**values[0], "run 1");
  // Nothing is kept: the next caller builds again.
  waitUntil([&] { return !flight.tally().building; });
  EXPECT_EQ(valueOf(flight.get({}, held.build())), "run 2");
  // A build that throws on its own thread fails its callers and is not kept either.
  waitUntil([&] { return !flight.tally().building; });
  EXPECT_FALSE(flight.get({}, [](std::string&) -> FlightStamp { throw std::runtime_error("boom"); }));
  waitUntil([&] { return !flight.tally().building; });
  EXPECT_EQ(valueOf(flight.get({}, held.build())), "run 3");
}

// A build that hangs holds its callers until its deadline, then nobody: later callers fail at
// once, and no second build starts until it ends.
TEST(SingleFlight, AHungBuildIsBoundedAndNeverDoubled) {
  Text flight({.keep = false, .deadline = std::chrono::milliseconds(300)});
  HeldBuild held;
  // Its first caller waits out the deadline and fails; so does one that joined.
  Result<Text::Value> joined = failure("unset");
  std::thread joiner([&] {
    while (*held.started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    joined = flight.get({}, held.build());
  });
  EXPECT_FALSE(flight.get({}, held.build()));
  joiner.join();
  EXPECT_FALSE(joined);
  // Past the deadline, callers neither wait (the build is still held) nor start another.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(flight.get({}, held.build()));
  EXPECT_TRUE(flight.tally().building);
  EXPECT_EQ(*held.started, 1);
  EXPECT_EQ(flight.tally().late, 22u);
  // Once it ends, the next caller starts a fresh build.
  *held.release = true;
  waitUntil([&] { return !flight.tally().building; });
  EXPECT_EQ(valueOf(flight.get({}, held.build())), "run 2");
  EXPECT_EQ(*held.started, 2);
}

TEST(SingleFlight, ABuildOnItsOwnThreadOutlivesItsFlight) {
  HeldBuild held;
  {
    Text flight({.keep = false, .deadline = std::chrono::milliseconds(20)});
    EXPECT_FALSE(flight.get({}, held.build()));
  }
  // The flight is gone; the build ends later and drops its value.
  *held.release = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*held.started, 1);
}

TEST(SingleFlight, ARecycledValueIsHandedOverCleared) {
  Text flight({.recycle = true});
  const char* first = nullptr;
  {
    auto v = flight.get({1, 0}, writes(std::string(100000, 'x'), {1, 0})).value();
    first = v->data();
  }
  // Nobody holds version 1 any more: its memory is the next build's, handed over empty.
  std::size_t sizeSeen = 1;
  auto v2 = flight.get({2, 0}, [&](std::string& out) {
                    sizeSeen = out.size();
                    out.append(50000, 'y');
                    return FlightStamp{2, 0};
                  }).value();
  EXPECT_EQ(sizeSeen, 0u);
#if !defined(__SANITIZE_THREAD__)
  EXPECT_EQ(v2->data(), first);
#endif
  // Held, it is never written over.
  auto v3 = flight.get({3, 0}, writes("z", {3, 0})).value();
  EXPECT_EQ(*v2, std::string(50000, 'y'));
  EXPECT_NE(v3->data(), v2->data());
}
