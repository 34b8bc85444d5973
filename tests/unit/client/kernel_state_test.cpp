// The client's record: its event ring, status, state texts and session id. Each test has its own
// record, as the client's main has its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cmd/client/kernel_state.h"
#include "cmd/client/server_link.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::client;
using namespace vesk::fixtures;

TEST(EventRing, KeepsTheNewest80Lines) {
  KernelState kernel;
  for (int i = 1; i <= 81; ++i) kernel.event("e" + std::to_string(i));
  Json st = kernel.status(false);
  const auto& events = st.find("events")->items();
  ASSERT_EQ(events.size(), 80u);
  EXPECT_TRUE(std::regex_match(events.front().str(), std::regex(R"(\d\d:\d\d:\d\d e2)")));
  EXPECT_TRUE(std::regex_match(events.back().str(), std::regex(R"(\d\d:\d\d:\d\d e81)")));
  for (int i = 82; i <= 300; ++i) kernel.event("e" + std::to_string(i));
  st = kernel.status(false);
  EXPECT_EQ(st.find("events")->items().size(), 80u);
  EXPECT_EQ(st.find("events")->items().front().str().substr(9), "e221");
}

TEST(EventRing, AppendBoundedDropsFromTheFront) {
  struct Case {
    int appended;
    std::size_t limit, size;
    std::string first;
  };
  const Case cases[] = {{0, 3, 0, ""}, {3, 3, 3, "1"}, {4, 3, 3, "2"}, {10, 3, 3, "8"}, {5, 1, 1, "5"}};
  for (const auto& c : cases) {
    std::deque<std::string> ring;
    for (int i = 1; i <= c.appended; ++i) appendBounded(ring, std::to_string(i), c.limit);
    EXPECT_EQ(ring.size(), c.size);
    if (c.size) {
      EXPECT_EQ(ring.front(), c.first);
    }
  }
}

TEST(KernelStatus, HasEveryMemberWithEmptyValuesPresent) {
  KernelState kernel;
  EXPECT_EQ(encodeJson(kernel.status(false)),
            R"({"created_at":"","error":"","events":[],"last_seen":"","next_try":"","notice":"","ok":true,)"
            R"("server":"http://127.0.0.1:8765","session":"","state":"disconnected","tray_ready":false})");
  EXPECT_TRUE(kernel.status(true).find("tray_ready")->boolean());
}

TEST(KernelStatus, NamesEachConnectionState) {
  const std::pair<ConnectionState, std::string> cases[] = {
      {ConnectionState::disconnected, "disconnected"}, {ConnectionState::connecting, "connecting"},
      {ConnectionState::connected, "connected"},       {ConnectionState::reconnecting, "reconnecting"},
      {ConnectionState::error, "error"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(connectionStateText(state), text);
}

namespace {
// Records what the record tells its observer.
struct Recorder final : KernelObserver {
  std::vector<ConnectionState> states;
  std::vector<RememberedState> remembered;
  void stateChanged(ConnectionState s) override { states.push_back(s); }
  void remember(const RememberedState& r) override { remembered.push_back(r); }
};

std::vector<std::string> messages(const KernelState& kernel) {
  std::vector<std::string> out;
  const Json st = kernel.status(false);
  for (const auto& line : st.find("events")->items()) out.push_back(line.str().substr(9));
  return out;
}
}  // namespace

// A lost session is kept and tried again; the events mark where the loss begins and ends, not
// each try; a closed one is given up; what is remembered says whether the user left it connected.
TEST(KernelState, LossRetriesAndTheirEnds) {
  KernelState kernel([] { return 0.5; });
  Recorder seen;
  kernel.setObserver(&seen);
  const ServerAddress server{"http://127.0.0.1:9"};
  auto ticket = kernel.beginConnect(server, false);
  ASSERT_TRUE(kernel.accepted(ticket, "s-1"));
  const LinkJob beat = kernel.job();
  ASSERT_EQ(beat.kind, LinkJob::Kind::beat);
  EXPECT_FALSE(beat.retryAt) << "a connected session waits for the ticker";

  const auto before = std::chrono::steady_clock::now();
  kernel.beatFailed(beat, "refused");
  kernel.beatFailed(kernel.job(), "refused again");
  Json st = kernel.status(false);
  EXPECT_EQ(st.stringMember("state"), "reconnecting");
  EXPECT_EQ(st.stringMember("session"), "s-1");
  EXPECT_EQ(st.stringMember("error"), "心跳失败: refused again");
  EXPECT_NE(st.stringMember("next_try"), "");
  const LinkJob retry = kernel.job();
  ASSERT_EQ(retry.kind, LinkJob::Kind::beat);
  ASSERT_TRUE(retry.retryAt);
  // The second try's wait: half way between 1 s and its bound of 4 s.
  EXPECT_GE(*retry.retryAt - before, std::chrono::milliseconds(2500));
  EXPECT_LT(*retry.retryAt - before, std::chrono::milliseconds(3500));
  kernel.retryNow();
  EXPECT_LE(*kernel.job().retryAt, std::chrono::steady_clock::now());

  kernel.beatSucceeded(kernel.job(), false);
  st = kernel.status(false);
  EXPECT_EQ(st.stringMember("state"), "connected");
  EXPECT_EQ(st.stringMember("error"), "");
  EXPECT_EQ(st.stringMember("next_try"), "");
  EXPECT_EQ(messages(kernel), (std::vector<std::string>{"connecting to http://127.0.0.1:9", "session accepted: s-1",
                                                        "heartbeat lost", "reconnected"}));

  // An outcome for a session the record no longer holds changes nothing.
  const LinkJob stale = kernel.job();
  kernel.disconnect();
  kernel.beatFailed(stale, "late");
  EXPECT_EQ(kernel.status(false).stringMember("state"), "disconnected");

  auto again = kernel.beginConnect(server, false);
  ASSERT_TRUE(kernel.accepted(again, "s-2"));
  kernel.closedByServer(kernel.job());
  st = kernel.status(false);
  EXPECT_EQ(st.stringMember("state"), "disconnected");
  EXPECT_EQ(st.stringMember("session"), "");
  EXPECT_EQ(st.stringMember("error"), kClosedByServer);
  EXPECT_EQ(kernel.job().kind, LinkJob::Kind::none) << "no retry after the console's close";
  EXPECT_EQ(messages(kernel).back(), "session closed by the server");

  std::vector<bool> connected;
  for (const auto& r : seen.remembered) connected.push_back(r.connected);
  EXPECT_EQ(connected, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(seen.remembered.back().server, server);
  EXPECT_EQ(seen.states.back(), ConnectionState::disconnected);
}

// A connect the client makes itself is retried with the id it made; a typed one fails at once.
TEST(KernelState, AnAutomaticConnectRetriesATypedOneDoesNot) {
  KernelState kernel([] { return 0.0; });
  const ServerAddress server{"http://127.0.0.1:9"};
  auto typed = kernel.beginConnect(server, false);
  ASSERT_TRUE(kernel.connectFailed(typed, "服务器不可达: refused", "connect failed"));
  EXPECT_EQ(kernel.status(false).stringMember("state"), "error");
  EXPECT_EQ(kernel.job().kind, LinkJob::Kind::none);

  auto automatic = kernel.beginConnect(server, true);
  automatic.id = "client-x";
  ASSERT_TRUE(kernel.connectFailed(automatic, "服务器不可达: refused", "connect failed"));
  EXPECT_EQ(kernel.status(false).stringMember("state"), "reconnecting");
  const LinkJob job = kernel.job();
  ASSERT_EQ(job.kind, LinkJob::Kind::connect);
  EXPECT_EQ(job.session.id, "client-x");
  auto retry = kernel.retryTicket(job);
  ASSERT_TRUE(kernel.connectFailed(retry, "服务器不可达: still refused", "connect failed"));
  EXPECT_EQ(kernel.status(false).stringMember("error"), "服务器不可达: still refused");
  ASSERT_TRUE(kernel.accepted(kernel.retryTicket(kernel.job()), "client-x"));
  EXPECT_EQ(kernel.status(false).stringMember("session"), "client-x");
  auto events = messages(kernel);
  EXPECT_EQ(std::count(events.begin(), events.end(), "connect failed"), 2) << "one for each connect, none per try";
}

TEST(RetryWait, StartsAtOneToTwoSecondsDoublesAndStopsAtAMinute) {
  using std::chrono::milliseconds;
  struct Case {
    unsigned attempt;
    milliseconds low, high;
  };
  const Case cases[] = {{0, milliseconds(1000), milliseconds(2000)},  {1, milliseconds(1000), milliseconds(4000)},
                        {2, milliseconds(1000), milliseconds(8000)},  {4, milliseconds(1000), milliseconds(32000)},
                        {5, milliseconds(1000), milliseconds(60000)}, {40, milliseconds(1000), milliseconds(60000)}};
  for (const auto& c : cases) {
    EXPECT_EQ(retryWait(c.attempt, 0.0), c.low) << c.attempt;
    EXPECT_EQ(retryWait(c.attempt, 1.0), c.high) << c.attempt;
    EXPECT_GT(retryWait(c.attempt, 0.5), c.low) << c.attempt;
    EXPECT_LT(retryWait(c.attempt, 0.5), c.high) << c.attempt;
  }
}

TEST(KernelStatus, CleanEmptiesSessionErrorAndRingButKeepsTimesAndAddress) {
  KernelState kernel;
  auto ticket = kernel.beginConnect(ServerAddress{"http://x:1"}, false);
  ASSERT_TRUE(kernel.accepted(ticket, "client-20250301-140509"));
  const std::string created = kernel.status(false).stringMember("created_at");
  kernel.beatFailed(kernel.job(), "boom");
  kernel.clean();
  Json st = kernel.status(false);
  EXPECT_EQ(st.stringMember("state"), "disconnected");
  EXPECT_EQ(st.stringMember("session"), "");
  EXPECT_EQ(st.stringMember("error"), "");
  EXPECT_EQ(st.stringMember("server"), "http://x:1");
  EXPECT_EQ(st.stringMember("created_at"), created);
  EXPECT_EQ(st.stringMember("last_seen"), created);
  EXPECT_EQ(encodeJson(*st.find("events")), "[]");
  EXPECT_EQ(kernel.job().kind, LinkJob::Kind::none);
}

// "client-", the local date and time, and 13 characters of base 32 that no other start repeats.
TEST(SessionID, IsClientDateTimeAndARandomTail) {
  const std::regex form(R"(client-20250301-090507-[0-9a-hjkmnp-tv-z]{13})");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = sessionID(LocalTime{2025, 3, 1, 9, 5, 7, 0});
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u) << "the same second never gives the same id twice";
  EXPECT_EQ(sessionID(localTime(std::time(nullptr))).size(), 36u);
}
