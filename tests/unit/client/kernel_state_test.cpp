// The client's record: its event ring, status, state texts and session id. Each test has its own
// record, as the client's main has its own.
#include <gtest/gtest.h>

#include "cmd/client/kernel_state.h"
#include "cmd/client/server_link.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::client;
using namespace vesk::fixtures;

TEST(EventRing, KeepsTheNewest80Lines) {
  KernelState kernel;
  for (int i = 1; i <= 81; ++i) kernel.event("e" + std::to_string(i));
  Json st = kernelStatus(kernel, false);
  const auto& events = st.find("events")->items();
  ASSERT_EQ(events.size(), 80u);
  EXPECT_TRUE(std::regex_match(events.front().str(), std::regex(R"(\d\d:\d\d:\d\d e2)")));
  EXPECT_TRUE(std::regex_match(events.back().str(), std::regex(R"(\d\d:\d\d:\d\d e81)")));
  for (int i = 82; i <= 300; ++i) kernel.event("e" + std::to_string(i));
  st = kernelStatus(kernel, false);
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

TEST(KernelStatus, HasTheNineMembersWithEmptyValuesPresent) {
  KernelState kernel;
  EXPECT_EQ(encodeJson(kernelStatus(kernel, false)),
            R"({"created_at":"","error":"","events":[],"last_seen":"","ok":true,"server":"http://127.0.0.1:8765",)"
            R"("session":"","state":"disconnected","tray_ready":false})");
  EXPECT_TRUE(kernelStatus(kernel, true).find("tray_ready")->boolean());
}

TEST(KernelStatus, NamesEachConnectionState) {
  const std::pair<ConnectionState, std::string> cases[] = {
      {ConnectionState::disconnected, "disconnected"},
      {ConnectionState::connecting, "connecting"},
      {ConnectionState::connected, "connected"},
      {ConnectionState::error, "error"},
  };
  for (const auto& [state, text] : cases) {
    KernelState kernel;
    {
      std::lock_guard<std::mutex> lock(kernel.mu);
      kernel.state = state;
    }
    EXPECT_EQ(connectionStateText(state), text);
    EXPECT_EQ(kernelStatus(kernel, false).stringMember("state"), text);
  }
}

TEST(KernelStatus, CleanEmptiesSessionErrorAndRingButKeepsTimesAndAddress) {
  KernelState kernel;
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = ConnectionState::connected;
    kernel.session = "client-20250301-140509";
    kernel.serverURL = "http://x:1";
    kernel.lastError = "boom";
    kernel.createdAt = kernel.lastSeen = "2025-03-01T14:05:09Z";
  }
  kernel.event("something");
  EXPECT_EQ(encodeJson(kernelClean(kernel)), R"({"ok":true})");
  Json st = kernelStatus(kernel, false);
  EXPECT_EQ(st.stringMember("state"), "disconnected");
  EXPECT_EQ(st.stringMember("session"), "");
  EXPECT_EQ(st.stringMember("error"), "");
  EXPECT_EQ(st.stringMember("server"), "http://x:1");
  EXPECT_EQ(st.stringMember("created_at"), "2025-03-01T14:05:09Z");
  EXPECT_EQ(st.stringMember("last_seen"), "2025-03-01T14:05:09Z");
  EXPECT_EQ(encodeJson(*st.find("events")), "[]");
}

TEST(SessionID, IsClientDateHyphenTime) {
  EXPECT_EQ(sessionID(LocalTime{2025, 3, 1, 9, 5, 7, 0}), "client-20250301-090507");
  EXPECT_EQ(sessionID(LocalTime{1999, 12, 31, 23, 59, 59, 3600}), "client-19991231-235959");
  std::string now = sessionID(localTime(std::time(nullptr)));
  EXPECT_EQ(now.size(), 22u);
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(client-\d{8}-\d{6})")));
}
