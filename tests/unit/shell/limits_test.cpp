// The serving limits on their own, without a connection: the connection table's lists (which
// connection makes room, which are shut at the end) and the blocking pool's cap and queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shell/serving/limits.h"

using namespace vesk::serving;

namespace {

struct Entry : TableEntry {
  explicit Entry(std::string n) : name(std::move(n)) {}
  void evict() override {}
  void shut() override {}
  std::string name;
};

std::vector<std::string> namesOf(const std::vector<std::shared_ptr<TableEntry>>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(static_cast<Entry&>(*e).name);
  return names;
}

}  // namespace

TEST(ConnectionTable, MakesRoomFromTheLongestIdleAndShutsEveryOpenOneAtTheEnd) {
  ConnectionTable table(3);
  const char* names[] = {"a", "b", "c", "d", "e"};
  std::vector<std::shared_ptr<Entry>> entries;
  std::vector<ConnectionTable::Slot> slots(5);
  std::vector<std::shared_ptr<TableEntry>> evicted;
  auto open = [&](int i) {
    entries.push_back(std::make_shared<Entry>(names[i]));
    ConnectionTable::Admission a = table.admit();
    evicted = std::move(a.evict);
    if (a.admitted) EXPECT_TRUE(table.enter(slots[i], entries.back()));
    return a.admitted;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open(i));
  // Idle in the order a, b, c; b busy and idle again goes last: a, c, b.
  for (int i : {0, 1, 2}) table.markIdle(slots[i]);
  table.markBusy(slots[1]);
  table.markIdle(slots[1]);

  ASSERT_TRUE(open(3));  // full: the longest idle makes room
  EXPECT_EQ(namesOf(evicted), (std::vector<std::string>{"a"}));
  table.markBusy(slots[2]);  // c begins a request: b is the only one idle
  ASSERT_TRUE(open(4));
  EXPECT_EQ(namesOf(evicted), (std::vector<std::string>{"b"}));
  table.spare(slots[1]);  // b's request had come in: it stays, and counts again
  ConnectionTable::Admission refused = table.admit();
  EXPECT_FALSE(refused.admitted) << "full, with none idle";
  EXPECT_TRUE(refused.evict.empty());

  table.gone(slots[0]);  // a has closed; b, c, d and e fill more than the cap until one goes
  EXPECT_FALSE(table.admit().admitted);
  table.gone(slots[2]);
  EXPECT_FALSE(table.admit().admitted);
  table.gone(slots[3]);
  EXPECT_TRUE(table.admit().admitted);
  ConnectionTable::Slot last;
  entries.push_back(std::make_shared<Entry>("f"));
  ASSERT_TRUE(table.enter(last, entries.back()));
  EXPECT_EQ(namesOf(table.closeAll()), (std::vector<std::string>{"b", "e", "f"}));
  EXPECT_FALSE(table.admit().admitted) << "stopping: nothing is admitted";
  ConnectionTable::Slot late;
  EXPECT_FALSE(table.enter(late, entries.back()));
  for (int i : {1, 4}) table.gone(slots[i]);
  table.gone(last);
}

TEST(BlockingPool, StartsWorkersUpToItsCapThenQueuesNoMoreThanItsBound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> ran{0};
  BlockingPool pool(2, 1);
  auto held = [&] {
    ++started;
    released.wait();
    ++ran;
  };
  auto waitFor = [](const std::atomic<int>& n, int want) {
    for (int i = 0; i < 5000 && n < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return n.load();
  };
  for (int i = 1; i <= 2; ++i) {  // a worker each
    ASSERT_TRUE(pool.submit(held)) << i;
    ASSERT_EQ(waitFor(started, i), i);
  }
  EXPECT_TRUE(pool.submit(held));   // at the cap: waits in the queue
  EXPECT_FALSE(pool.submit(held));  // the queue is full: refused at once
  release.set_value();
  EXPECT_EQ(waitFor(ran, 3), 3);
}
