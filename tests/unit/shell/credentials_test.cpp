// A login in a server address: splitting it off, the shown form and the Basic header.
#include <gtest/gtest.h>

#include "shell/credentials.h"

using namespace vesk;

TEST(SplitLogin, TakesTheUserInformationOffTheAuthority) {
  struct Case {
    const char* address;
    const char* shown;
    bool hasLogin;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"https://alice:s3cret@vesk.example.com", "https://alice:***@vesk.example.com", true, "alice", "s3cret"},
      {"https://alice:s3cret@vesk.example.com:8443/base", "https://alice:***@vesk.example.com:8443/base", true, "alice",
       "s3cret"},
      // Percent escapes are decoded; the user is shown as typed.
      {"https://al%20ice:p%40ss%3Aw%C3%B6rd%25@h", "https://al%20ice:***@h", true, "al ice", "p@ss:w\xC3\xB6rd%"},
      // A raw '@' or ':' in the password: the last '@' of the authority ends the user information.
      {"https://alice:p@ss@word@h:1", "https://alice:***@h:1", true, "alice", "p@ss@word"},
      {"https://alice:a:b@h", "https://alice:***@h", true, "alice", "a:b"},
      // A user without a password; an empty user with one; an empty password.
      {"https://alice@h", "https://alice@h", true, "alice", ""},
      {"https://:pw@h", "https://:***@h", true, "", "pw"},
      {"https://alice:@h", "https://alice:***@h", true, "alice", ""},
      // IPv6 hosts keep their brackets and port.
      {"https://bob:pw@[::1]:8443", "https://bob:***@[::1]:8443", true, "bob", "pw"},
      {"http://[fe80::1]:80", "http://[fe80::1]:80", false, "", ""},
      // Non-ASCII typed as it is.
      {"https://j\xC3\xBCrgen:\xE5\xAF\x86\xE7\xA0\x81@h", "https://j\xC3\xBCrgen:***@h", true, "j\xC3\xBCrgen",
       "\xE5\xAF\x86\xE7\xA0\x81"},
      // No user information, or an empty one, carries no login.
      {"http://127.0.0.1:8765", "http://127.0.0.1:8765", false, "", ""},
      {"https://@h", "https://h", false, "", ""},
      {"https://h/path?q=1#f", "https://h/path?q=1#f", false, "", ""},
      {"no scheme", "no scheme", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = splitLogin(c.address);
    ASSERT_TRUE(got) << c.address << ": " << got.error();
    EXPECT_EQ(got->shown, c.shown) << c.address;
    ASSERT_EQ(got->login.has_value(), c.hasLogin) << c.address;
    if (!c.hasLogin) continue;
    EXPECT_EQ(got->login->user, c.user) << c.address;
    EXPECT_EQ(got->login->password, c.password) << c.address;
  }
}

TEST(SplitLogin, RefusesWhatItCannotSplitWithoutRepeatingThePassword) {
  const char* cases[] = {
      "https://alice:s3cr%2@h",      // an escape cut short
      "https://alice:s3cr%zzet@h",   // not hexadecimal
      "https://al%3Aice:s3cret@h",   // a ':' in the decoded user
      "https://alice:s3c/ret@h",     // a raw '/' in the password: '@' after the authority
      "https://alice:s3c?ret@h",
      "https://alice:s3c#ret@h",
  };
  for (const char* address : cases) {
    auto got = splitLogin(address);
    ASSERT_FALSE(got) << address;
    EXPECT_EQ(got.error().find("s3c"), std::string::npos) << got.error();
    EXPECT_EQ(got.error().rfind("服务器地址无效: ", 0), 0u) << got.error();
  }
}

TEST(BasicAuthorization, EncodesTheLoginAsUtf8Base64) {
  const std::pair<BasicLogin, std::string> cases[] = {
      {{"Aladdin", "open sesame"}, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {{"test", "123\xC2\xA3"}, "Basic dGVzdDoxMjPCow=="},  // U+00A3 as UTF-8
      {{"", ""}, "Basic Og=="},
      {{"a", "b"}, "Basic YTpi"},
      {{"ab", "c"}, "Basic YWI6Yw=="},
      {{"\xE7\x94\xA8", "\xE5\xAF\x86"}, "Basic 55SoOuWvhg=="},
  };
  for (const auto& [login, want] : cases) EXPECT_EQ(basicAuthorization(login), want) << login.user;
}
