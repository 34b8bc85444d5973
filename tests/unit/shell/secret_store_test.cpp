// The user's secret store. The round trips need a real Secret Service: tests/unit/secret_store_keyring.sh
// runs them against gnome-keyring on a private session bus (VESK_REQUIRE_SECRET_SERVICE makes a
// missing service a failure there), then with a bus address that leads nowhere, without a usable
// libsecret, and with a bus that never speaks; elsewhere they skip when no service answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/os/library.h"
#include "shell/os/secret_store.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// A key of this run's own, so that an earlier run's items (or a user's) never answer.
std::string runKey(const std::string& part) {
  return "https://proxy.example:8443 alice " + part + " #" + std::to_string(::getpid());
}

// A call well past the store's bound has hung.
constexpr auto kHung = vesk::os::kSecretStoreBound + std::chrono::seconds(3);

struct SecretStore : ::testing::Test {
  std::vector<std::string> stored;

  void SetUp() override {
    auto probe = os::loadSecret(runKey("probe"));
    if (probe) return;
    if (envSet("VESK_REQUIRE_SECRET_SERVICE")) FAIL() << "no secret store answered: " << probe.error();
    GTEST_SKIP() << "no secret store answers here (" << probe.error() << ")";
  }
  void TearDown() override {
    for (const auto& key : stored) (void)os::removeSecret(key);
  }
  void store(const std::string& key, const std::string& secret) {
    stored.push_back(key);
    auto done = os::storeSecret(key, "VESK Shell: server password for " + key, secret);
    ASSERT_TRUE(done) << done.error();
  }
  std::optional<std::string> load(const std::string& key) {
    auto found = os::loadSecret(key);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::nullopt;
  }
};

TEST_F(SecretStore, StoresReplacesAndRemoves) {
  const std::string key = runKey("round trip");
  EXPECT_EQ(load(key), std::nullopt);
  store(key, "first");
  EXPECT_EQ(load(key), "first");
  store(key, "second");
  EXPECT_EQ(load(key), "second");
  auto removed = os::removeSecret(key);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(load(key), std::nullopt);
  auto again = os::removeSecret(key);
  EXPECT_TRUE(again) << "removing what is not there: " << again.error();
}

TEST_F(SecretStore, KeysAreMatchedExactly) {
  // Each key holds its own secret: case, a suffix, a prefix and a separator make other keys.
  const std::vector<std::string> keys = {
      runKey("https://Host.example alice"), runKey("https://host.example alice"),
      runKey("https://HOST.EXAMPLE alice"), runKey("https://Host.example alice2"),
      runKey("https://Host.example alic"),  runKey("https://Host.example:alice"),
      runKey("https://Host.example%20alice"),
  };
  for (std::size_t i = 0; i < keys.size(); ++i) store(keys[i], "secret " + std::to_string(i));
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(load(keys[i]), "secret " + std::to_string(i)) << keys[i];

  ASSERT_TRUE(os::removeSecret(keys[0]));
  EXPECT_EQ(load(keys[0]), std::nullopt);
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(load(keys[i]), "secret " + std::to_string(i)) << keys[i];
}

TEST_F(SecretStore, SecretsComeBackByteForByte) {
  const std::vector<std::string> secrets = {
      "p@ss:word",
      "user:pa@ss@host:443",
      "%41%3A not decoded",
      "\xC3\xBC\x6E\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE5\xAF\x86\xE7\xA0\x81 \xF0\x9F\x94\x91",  // ünïcødé 密码 🔑
      "  spaces around  ",
      "tab\tand\nline\r\nbreaks",
      "x",
      std::string(2000, 'z'),
  };
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const std::string key = runKey("bytes " + std::to_string(i));
    store(key, secrets[i]);
    EXPECT_EQ(load(key), secrets[i]) << "secret " << i;
  }
}

// Refused before any store is asked, so this runs everywhere.
TEST(SecretStoreInput, RefusesWhatCannotBeKept) {
  struct Case {
    std::string key, secret;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"", "secret", "key is empty"},
      {runKey("bad"), std::string("zero\0byte", 9), "not UTF-8 text"},
      {runKey("bad"), "\xC3\x28 broken", "not UTF-8 text"},
      {runKey("bad"), "\xED\xA0\x80 surrogate", "not UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto stored = os::storeSecret(c.key, "label", c.secret);
    ASSERT_FALSE(stored) << c.says;
    EXPECT_NE(stored.error().find(c.says), std::string::npos) << stored.error();
  }
  auto loaded = os::loadSecret("");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("key is empty"), std::string::npos) << loaded.error();
  EXPECT_FALSE(os::removeSecret(""));
}

// Without a service (or without libsecret) every call fails soon, saying so. In the keyring
// script's runs VESK_EXPECT_NO_SECRET_SERVICE holds the reason every text must start with, and a
// store that answers is a failure.
TEST(SecretStoreUnanswered, FailsAtOnceWithTheReason) {
  const char* expected = std::getenv("VESK_EXPECT_NO_SECRET_SERVICE");
  const std::string key = runKey("unanswered");
  auto started = Clock::now();
  auto loaded = os::loadSecret(key);
  if (loaded) {
    if (expected) FAIL() << "a secret store answered";
    GTEST_SKIP() << "a secret store answers here";
  }
  auto stored = os::storeSecret(key, "label", "secret");
  auto removed = os::removeSecret(key);
  EXPECT_LT(Clock::now() - started, kHung);
  ASSERT_FALSE(stored);
  ASSERT_FALSE(removed);
  const std::vector<std::string> reasons =
      expected ? std::vector<std::string>{std::string(expected) + ": "}
               : std::vector<std::string>{"no secret service answered: ", "libsecret is not installed: "};
  for (const std::string& why : {loaded.error(), stored.error(), removed.error()}) {
    bool clear = false;
    for (const auto& reason : reasons) clear |= why.rfind(reason, 0) == 0 && why.size() > reason.size();
    EXPECT_TRUE(clear) << why;
  }
}

// A bus that takes the connection and never says a word (the session bus address points at the
// socket this test listens on, VESK_SILENT_BUS_SOCKET): each call gives up at the bound instead
// of waiting on it, and a call after one that gave up is not held by it.
TEST(SecretStoreSilentBus, GivesUpAtTheBound) {
  const char* path = std::getenv("VESK_SILENT_BUS_SOCKET");
  if (!path || !*path) GTEST_SKIP() << "needs VESK_SILENT_BUS_SOCKET (tests/unit/secret_store_keyring.sh)";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(std::strlen(path), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, path);
  ::unlink(path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 16), 0);

  // The first call gives up on the connection it waits for; the second starts after it.
  auto started = Clock::now();
  auto loaded = os::loadSecret(runKey("silent"));
  EXPECT_LT(Clock::now() - started, kHung);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().rfind("no secret service answered within ", 0), 0u) << loaded.error();

  started = Clock::now();
  auto stored = os::storeSecret(runKey("silent"), "label", "secret");
  EXPECT_LT(Clock::now() - started, kHung);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().rfind("no secret service answered within ", 0), 0u) << stored.error();
  ::close(listener);
  ::unlink(path);
}

// A session bus that goes away after the store has used it: GIO's shared connection would end the
// process then, unless told not to. Runs in a process of its own (VESK_OWN_SESSION_BUS names a
// scratch folder), as it sets the bus address before any call makes the connection.
TEST(SecretStoreBusGone, DoesNotEndTheProgram) {
  const char* folder = std::getenv("VESK_OWN_SESSION_BUS");
  if (!folder || !*folder) GTEST_SKIP() << "needs VESK_OWN_SESSION_BUS (tests/unit/secret_store_keyring.sh)";
  const std::string socket = std::string(folder) + "/bus";
  const std::string config = std::string(folder) + "/bus.conf";
  // A bus that starts no services: no one owns the secret service's name on it, and the bus says so.
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  std::string configArg = "--config-file=" + config;
  char* argv[] = {const_cast<char*>("dbus-daemon"), configArg.data(), const_cast<char*>("--nofork"), nullptr};
  pid_t bus = 0;
  ASSERT_EQ(::posix_spawnp(&bus, "dbus-daemon", nullptr, nullptr, argv, environ), 0);
  struct stat st {};
  for (int i = 0; i < 100 && ::stat(socket.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::stat(socket.c_str(), &st), 0) << "the bus did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);

  auto before = os::loadSecret(runKey("bus gone"));
  ASSERT_FALSE(before) << "no secret service runs on this bus";
  EXPECT_EQ(before.error().rfind("no secret service answered: ", 0), 0u) << before.error();

  ::kill(bus, SIGTERM);
  ASSERT_EQ(::waitpid(bus, nullptr, 0), bus);
  // GIO tells of the close on the default main context, which a program's main loop runs (and
  // where, were it let, it ends the process): run it a while.
  auto glib = os::openLibrary({"libglib-2.0.so.0"});
  ASSERT_TRUE(glib) << glib.error().text;
  int (*iterate)(void* context, int mayBlock) = nullptr;
  ASSERT_TRUE(os::bindSymbol(*glib, "g_main_context_iteration", iterate));
  for (int i = 0; i < 20; ++i) {
    while (iterate(nullptr, 0)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto started = Clock::now();
  auto after = os::loadSecret(runKey("bus gone"));
  EXPECT_LT(Clock::now() - started, kHung);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().rfind("no secret service answered: ", 0), 0u) << after.error();
}

}  // namespace
