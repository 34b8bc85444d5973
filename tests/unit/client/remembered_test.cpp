// What the client remembers across starts: the settings file, the address without its password,
// and where a start goes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cmd/client/remembered.h"
#include "shell/os/paths.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::client;
using namespace vesk::fixtures;

TEST(RememberedAddress, DropsOnlyTheMaskedPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://alice:***@fleet.example:8443", "https://alice@fleet.example:8443"},
      {"https://alice@fleet.example", "https://alice@fleet.example"},
      {"http://127.0.0.1:8765", "http://127.0.0.1:8765"},
      {"https://a%3Ab:***@h/p:***@x", "https://a%3Ab@h/p:***@x"},  // in the path it is not a password
      {"https://alice:***@h/path?x=:***@", "https://alice@h/path?x=:***@"},
  };
  for (const auto& [shown, remembered] : cases) {
    EXPECT_EQ(rememberedAddress(shown), remembered) << shown;
  }
  EXPECT_EQ(withMaskedPassword("https://alice@fleet.example:8443/x"), "https://alice:***@fleet.example:8443/x");
}

TEST(Settings, WrittenPrivatelyAndReadBack) {
  const std::string dir = os::joinPath(scratchDir(), "config/VESK-Shell");
  const std::string file = os::joinPath(dir, "client.json");
  ASSERT_TRUE(writeSettings(file, {"https://alice@fleet.example", true}));
  auto back = readSettings(file);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, (StoredSettings{"https://alice@fleet.example", true}));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(encodeSettings({"http://h", false}), "{\"connected\":false,\"server\":\"http://h\"}\n");

  auto none = readSettings(os::joinPath(dir, "missing.json"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (const std::string bad : {"", "[]", "{\"server\":1}", "{\"connected\":\"yes\",\"server\":\"x\"}", "{"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_FALSE(readSettings(file)) << bad;
  }
}

// Where a start goes: the named server (the flag, or the administrator's) wins, unless the user
// left that very server disconnected; a login waits for its password from the store.
TEST(PlanStart, NamedRememberedAndPasswords) {
  auto store = [](const std::string& key) -> std::optional<std::string> {
    if (key == "https://alice@fleet.example") return std::string("s3cret");
    return std::nullopt;
  };
  struct Case {
    const char* what;
    std::optional<std::string> named;
    std::optional<StoredSettings> stored;
    std::optional<std::string> shown;
    bool connect;
    bool password;
    std::string notice;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, false, false, ""},
      {"remembered, left connected", std::nullopt, StoredSettings{"http://h:1", true}, "http://h:1", true, false, ""},
      {"remembered, left disconnected", std::nullopt, StoredSettings{"http://h:1", false}, "http://h:1", false, false,
       ""},
      {"named wins", "http://n:2", StoredSettings{"http://h:1", true}, "http://n:2", true, false, ""},
      {"named, the user left it disconnected", "http://n:2", StoredSettings{"http://n:2", false}, "http://n:2", false,
       false, ""},
      {"named, another one left disconnected", "http://n:2", StoredSettings{"http://h:1", false}, "http://n:2", true,
       false, ""},
      {"a login whose password the store keeps", std::nullopt, StoredSettings{"https://alice@fleet.example", true},
       "https://alice:***@fleet.example", true, true, ""},
      {"a login the store has nothing for", std::nullopt, StoredSettings{"https://bob@fleet.example", true},
       "https://bob@fleet.example", false, false, kPasswordNeeded},
  };
  for (const auto& c : cases) {
    StartPlan plan = planStart(c.named, c.stored, store);
    ASSERT_EQ(plan.server.has_value(), c.shown.has_value()) << c.what;
    EXPECT_EQ(plan.connect, c.connect) << c.what;
    EXPECT_EQ(plan.notice, c.notice) << c.what;
    if (!plan.server) continue;
    EXPECT_EQ(plan.server->shown, *c.shown) << c.what;
    if (c.password) {
      ASSERT_TRUE(plan.server->login) << c.what;
      EXPECT_EQ(plan.server->login->password, "s3cret") << c.what;
    }
  }
}

TEST(AdministratorServer, TheFirstFolderWithAServerLine) {
  const std::string root = scratchDir();
  const std::string first = os::joinPath(root, "a"), second = os::joinPath(root, "b");
  ASSERT_TRUE(os::makeDirs(os::joinPath(first, "VESK-Shell")));
  ASSERT_TRUE(os::makeDirs(os::joinPath(second, "VESK-Shell")));
  std::ofstream(os::joinPath(first, "VESK-Shell/client.conf")) << "# set by the administrator\n#server=http://no\n";
  std::ofstream(os::joinPath(second, "VESK-Shell/client.conf")) << "\n  server = https://fleet.example:8443  \n";
  ::setenv("XDG_CONFIG_DIRS", (first + ":relative:" + second).c_str(), 1);
  std::string source;
  EXPECT_EQ(administratorServer(&source), std::optional<std::string>("https://fleet.example:8443"));
  EXPECT_EQ(source, os::joinPath(second, "VESK-Shell/client.conf"));
  ::setenv("XDG_CONFIG_DIRS", first.c_str(), 1);
  EXPECT_EQ(administratorServer(), std::nullopt);
  ::unsetenv("XDG_CONFIG_DIRS");
}
