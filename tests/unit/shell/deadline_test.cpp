// Work run with a deadline: its value in time, or the caller free at the deadline while the work
// finishes on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/deadline.h"

using namespace vesk;

TEST(RunWithDeadline, TheValueInTimeOrAMissWhileTheWorkFinishesLater) {
  auto quick = runWithDeadline<int>(std::chrono::seconds(60), [] { return 7; });
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 7);

  // Held past its deadline: the caller goes on, the work still runs to its end.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto held = runWithDeadline<Result<std::string>>(std::chrono::milliseconds(50), [release, finished] {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *finished = true;
    return Result<std::string>(std::string("late"));
  });
  ASSERT_FALSE(held);
  EXPECT_FALSE(held.error().noThread);
  EXPECT_FALSE(*finished);
  *release = true;
  for (int i = 0; i < 10000 && !*finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(*finished);

  // A failing work's own Result comes through as its value, apart from a miss.
  auto failed = runWithDeadline<Result<int>>(std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                             [] { return Result<int>(failure("no such host")); });
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error(), "no such host");
}

TEST(RunWithDeadline, NoThreadIsAMissWithTheSystemsReason) {
  bool ran = false;
  auto refused = runWithDeadline<int>(
      std::chrono::seconds(60),
      [&ran] {
        ran = true;
        return 1;
      },
      [](std::function<void()>) -> Status { return failure("Resource temporarily unavailable"); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().noThread);
  EXPECT_EQ(refused.error().why, "Resource temporarily unavailable");
  EXPECT_FALSE(ran);
}

TEST(RunDetached, RunsTheWorkOnAThreadOfItsOwn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  const auto caller = std::this_thread::get_id();
  auto other = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(runDetached([done, other, caller] {
    *other = std::this_thread::get_id() != caller;
    *done = true;
  }));
  for (int i = 0; i < 10000 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(*done);
  EXPECT_TRUE(*other);
}
