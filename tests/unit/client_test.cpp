#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "cmd/client/kernel_state.h"
#include "cmd/client/server_link.h"
#ifdef VESK_DESKTOP_LINUX
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "cmd/client/desktop/linux/session_bus.h"
#endif
#include "cmd/client/window_control.h"
#include "shell/request.h"
#include "shell/router.h"
#include "shell/serving.h"
#include "shell/json.h"
#include "shell/timefmt.h"

using namespace vesk;
using namespace vesk::client;

namespace {

// The client's record is process-wide; every test starts from a cleaned one.
void resetKernel() {
  kernelClean();
  std::lock_guard<std::mutex> lock(kernel.mu);
  kernel.serverURL = kDefaultServer;
  kernel.createdAt.clear();
  kernel.lastSeen.clear();
}

Json statusAfterReset() {
  resetKernel();
  return kernelStatus();
}

// A local server that answers each path with a fixed status and body.
struct FakeServer {
  std::string base;
};

FakeServer startFake() {
  static FakeServer fake = [] {
    auto* router = new Router;
    auto fixed = [router](std::string path, int status, std::string body) {
      router->handle(path, [status, body](const Request&, Response& res) {
        res.status = status;
        res.body = body;
      });
    };
    fixed("/object", 200, R"({"mode":"server","ok":true} trailing)");
    fixed("/null", 200, "null");
    fixed("/empty", 200, "");
    fixed("/array", 200, "[1,2]");
    fixed("/string", 200, R"("text")");
    fixed("/broken", 200, R"({"ok":)");
    fixed("/created", 201, R"({"ok":true})");
    fixed("/missing", 404, R"({"ok":false})");
    fixed("/failing", 500, R"({"ok":true})");
    fixed("/redirect", 302, "");
    auto listener = portSearch(30000 + static_cast<int>(std::random_device{}() % 20000));
    if (!listener) return FakeServer{};
    std::thread([l = *listener, router] { serve(l, *router); }).detach();
    return FakeServer{"http://127.0.0.1:" + std::to_string(listener->port)};
  }();
  return fake;
}

}  // namespace

TEST(NormalizeServer, TurnsTypedTextIntoABaseAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "http://127.0.0.1:8765"},
      {"   \t\n", "http://127.0.0.1:8765"},
      {"\xE3\x80\x80", "http://127.0.0.1:8765"},  // an ideographic space alone
      {"10.0.0.5:8765/", "http://10.0.0.5:8765"},
      {"https://host:9000///", "https://host:9000"},
      {"HTTP://host", "http://HTTP://host"},
      {"/", "http:"},
      {"  http://a b/path/ ", "http://a b/path"},
      {"\xC2\xA0host:1\xE3\x80\x80", "http://host:1"},
      {"http://127.0.0.1:8765", "http://127.0.0.1:8765"},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(normalizeServer(typed), want) << "typed: " << typed;
}

TEST(EventRing, KeepsTheNewest80Lines) {
  resetKernel();
  for (int i = 1; i <= 81; ++i) kernel.event("e" + std::to_string(i));
  Json st = kernelStatus();
  const auto& events = st.find("events")->items();
  ASSERT_EQ(events.size(), 80u);
  EXPECT_TRUE(std::regex_match(events.front().str(), std::regex(R"(\d\d:\d\d:\d\d e2)")));
  EXPECT_TRUE(std::regex_match(events.back().str(), std::regex(R"(\d\d:\d\d:\d\d e81)")));
  for (int i = 82; i <= 300; ++i) kernel.event("e" + std::to_string(i));
  st = kernelStatus();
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
  Json st = statusAfterReset();
  EXPECT_EQ(encodeJSON(st),
            R"({"created_at":"","error":"","events":[],"last_seen":"","ok":true,"server":"http://127.0.0.1:8765",)"
            R"("session":"","state":"disconnected","tray_ready":false})");
}

TEST(KernelStatus, CleanEmptiesSessionErrorAndRingButKeepsTimesAndAddress) {
  resetKernel();
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = "connected";
    kernel.session = "client-20250301-140509";
    kernel.serverURL = "http://x:1";
    kernel.lastError = "boom";
    kernel.createdAt = kernel.lastSeen = "2025-03-01T14:05:09Z";
  }
  kernel.event("something");
  EXPECT_EQ(encodeJSON(kernelClean()), R"({"ok":true})");
  Json st = kernelStatus();
  EXPECT_EQ(st.stringMember("state"), "disconnected");
  EXPECT_EQ(st.stringMember("session"), "");
  EXPECT_EQ(st.stringMember("error"), "");
  EXPECT_EQ(st.stringMember("server"), "http://x:1");
  EXPECT_EQ(st.stringMember("created_at"), "2025-03-01T14:05:09Z");
  EXPECT_EQ(st.stringMember("last_seen"), "2025-03-01T14:05:09Z");
  EXPECT_EQ(encodeJSON(*st.find("events")), "[]");
}

TEST(SessionID, IsClientDateHyphenTime) {
  EXPECT_EQ(sessionID(LocalTime{2025, 3, 1, 9, 5, 7, 0}), "client-20250301-090507");
  EXPECT_EQ(sessionID(LocalTime{1999, 12, 31, 23, 59, 59, 3600}), "client-19991231-235959");
  std::string now = sessionID(localTime(std::time(nullptr)));
  EXPECT_EQ(now.size(), 22u);
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(client-\d{8}-\d{6})")));
}

TEST(HttpJSON, SucceedsOnlyOn2xxWithAnObjectOrNull) {
  FakeServer fake = startFake();
  ASSERT_FALSE(fake.base.empty());
  struct Case {
    std::string path;
    bool wantReply;
    bool ok;
    std::string error;  // exact, or a prefix when it ends in '*'
  };
  const Case cases[] = {
      {"/object", true, true, ""},
      {"/null", true, true, ""},
      {"/created", true, true, ""},
      {"/empty", true, false, "EOF"},
      {"/array", true, false, "json: cannot unmarshal array*"},
      {"/string", true, false, "json: cannot unmarshal string*"},
      {"/broken", true, false, "unexpected EOF"},
      {"/missing", true, false, "EOF"},
      {"/failing", true, false, "EOF"},
      {"/failing", false, false, "EOF"},
      {"/redirect", false, false, "EOF"},
      {"/empty", false, true, ""},
      {"/array", false, true, ""},
  };
  for (const auto& c : cases) {
    Json reply;
    LinkError err = httpJSON("GET", fake.base + c.path, nullptr, c.wantReply ? &reply : nullptr);
    EXPECT_EQ(!err, c.ok) << c.path << ": " << err.value_or("");
    if (c.ok || !err) continue;
    if (c.error.back() == '*')
      EXPECT_EQ(err->substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.path;
    else
      EXPECT_EQ(*err, c.error) << c.path;
  }
  Json reply;
  ASSERT_FALSE(httpJSON("POST", fake.base + "/object", nullptr, &reply));
  EXPECT_EQ(reply.stringMember("mode"), "server");
}

TEST(HttpJSON, UnparsableAddressesFailWithTheBuildersText) {
  for (const std::string url : {"http://host:99999/health", "http://:80/x", "http://ho st/x"}) {
    LinkError err = httpJSON("GET", url, nullptr, nullptr);
    ASSERT_TRUE(err) << url;
    EXPECT_NE(err->find(url), std::string::npos) << *err;
  }
}

TEST(KernelRoutes, WrongMethodsAnswer405WithOkFalse) {
  Router router;
  registerKernel(router);
  for (const std::string path : {"/api/client/connect", "/api/client/disconnect", "/api/client/clean"})
    for (const std::string method : {"GET", "post", "PUT", "HEAD"}) {
      Request req{method, path, path, "", {}, ""};
      Response res;
      router.serve(req, res);
      EXPECT_EQ(res.status, 405) << method << " " << path;
      EXPECT_EQ(res.body, "{\"ok\":false}\n") << method << " " << path;
    }
  for (const std::string method : {"GET", "POST", "HEAD", "DELETE"}) {
    Request req{method, "/api/client/status", "/api/client/status", "", {}, ""};
    Response res;
    router.serve(req, res);
    EXPECT_EQ(res.status, 200) << method;
  }
}

TEST(TrayRoutes, WithoutTrayOrWindow) {
  struct Case {
    Handler handler;
    std::string method;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {trayStatusRoute, "GET", 200, "{\"error\":\"\",\"ok\":true,\"ready\":false,\"visible\":false,\"window\":false}\n"},
      {trayStatusRoute, "PATCH", 200, "{\"error\":\"\",\"ok\":true,\"ready\":false,\"visible\":false,\"window\":false}\n"},
      {trayShowRoute, "GET", 405, ""},
      {trayShowRoute, "post", 405, ""},
      {trayShowRoute, "POST", 200, "{\"ok\":true}\n"},  // no window and no uiURL yet: nothing opens
      {trayMinimizeRoute, "GET", 405, ""},
      {trayMinimizeRoute, "post", 405, ""},
      {trayMinimizeRoute, "POST", 200, "{\"ok\":false,\"reason\":\"tray_not_ready\"}\n"},
  };
  for (const auto& c : cases) {
    Request req{c.method, "/", "/", "", {}, ""};
    Response res;
    c.handler(req, res);
    EXPECT_EQ(res.status, c.status) << c.method;
    EXPECT_EQ(res.body, c.body) << c.method;
  }
}

#ifdef VESK_DESKTOP_LINUX
// The tray leaves GLib unloaded only when no way to a session bus is left.
TEST(SessionBus, ConceivableUnlessEveryWayIsClosed) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vesk-bus-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sock" / ".cache");
  fs::create_directories(dir / "file" / ".cache");
  fs::create_directories(dir / "none");
  // A listening socket named "bus" in a folder, and a plain file of that name in another.
  for (const fs::path& p : {dir / "sock" / "bus", dir / "sock" / ".cache" / "bus"}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
    ::close(fd);
  }
  std::ofstream(dir / "file" / "bus") << "not a socket";
  std::ofstream(dir / "file" / ".cache" / "bus") << "not a socket";
  const std::string sock = (dir / "sock").string(), file = (dir / "file").string(), none = (dir / "none").string();

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool conceivable;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {}, false},
      {"an address, even an empty one", {{"DBUS_SESSION_BUS_ADDRESS", ""}}, true},
      {"an address", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere"}}, true},
      {"an X display to autolaunch on", {{"DISPLAY", ":0"}}, true},
      {"an empty display (GLib still tries it)", {{"DISPLAY", ""}, {"XDG_RUNTIME_DIR", none}}, true},
      {"a bus socket in the runtime folder", {{"XDG_RUNTIME_DIR", sock}}, true},
      {"a plain file named bus there", {{"XDG_RUNTIME_DIR", file}}, false},
      {"a runtime folder without it (the cache is not looked at)", {{"XDG_RUNTIME_DIR", none}, {"XDG_CACHE_HOME", sock}}, false},
      {"no runtime folder: the cache folder's socket", {{"XDG_CACHE_HOME", sock}}, true},
      {"no runtime folder: the home cache's socket", {{"HOME", sock}}, true},
      {"no runtime folder: a file in the home cache", {{"HOME", file}}, false},
      {"no home to look in", {{"HOME", ""}}, true},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    if (!env.count("HOME")) env["HOME"] = none;
    auto lookup = [&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(sessionBusConceivable(lookup), c.conceivable) << c.name;
  }
  fs::remove_all(dir);
}
#endif
