// An authority taken apart (user information, host, port), and which hosts count as this machine.
#include <gtest/gtest.h>

#include "shell/authority.h"

using namespace vesk;

TEST(SplitAuthority, FindsUserInformationHostAndPort) {
  struct Case {
    const char* authority;
    std::optional<std::string_view> userInfo;
    std::string_view host, afterHost;
    bool unclosed;
  } cases[] = {
      {"host", std::nullopt, "host", "", false},
      {"host:8765", std::nullopt, "host", ":8765", false},
      {"host:", std::nullopt, "host", ":", false},
      {"u:p@w@host:1", "u:p@w", "host", ":1", false},  // the last '@' ends the user information
      {"@host", "", "host", "", false},
      {"[::1]:8765", std::nullopt, "::1", ":8765", false},
      {"[::1]x", std::nullopt, "::1", "x", false},      // the caller judges what follows ']'
      {"a:b:c", std::nullopt, "a:b", ":c", false},      // unbracketed: the last ':' ends the host
      {"u@[::1", "u", "", "", true},
      {"", std::nullopt, "", "", false},
  };
  for (const auto& c : cases) {
    const Authority a = splitAuthority(c.authority);
    EXPECT_EQ(a.userInfo, c.userInfo) << c.authority;
    EXPECT_EQ(a.host, c.host) << c.authority;
    EXPECT_EQ(a.afterHost, c.afterHost) << c.authority;
    EXPECT_EQ(a.unclosed, c.unclosed) << c.authority;
  }
  EXPECT_EQ(splitAuthority("h:80").port(), "80");
  EXPECT_EQ(splitAuthority("[::1]x").port(), std::nullopt);
}

TEST(IsLoopbackHost, NamesOnlyThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},   {"LocalHost", true},     {"127.0.0.1", true},      {"127.8.9.10", true},
      {"::1", true},         {"::ffff:127.0.0.1", true}, {"0:0:0:0:0:0:0:1", true},
      {"10.0.0.5", false},   {"128.0.0.1", false},    {"::ffff:10.0.0.1", false}, {"::", false},
      {"0.0.0.0", false},    {"localhost.example.com", false}, {"vesk.example.com", false}, {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isLoopbackHost(host), want) << host;
}
