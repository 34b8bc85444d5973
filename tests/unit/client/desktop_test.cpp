// Desktop pieces that need no desktop: the session bus check and the web engine's data folder.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "cmd/client/desktop/native_window.h"
#include "shell/os/paths.h"
#include "tests/unit/fixtures.h"
#ifdef VESK_DESKTOP_LINUX
#include <sys/socket.h>
#include <sys/un.h>

#include "cmd/client/desktop/linux/session_bus.h"
#endif

using namespace vesk;
using namespace vesk::client;
using namespace vesk::fixtures;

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

TEST(WebviewDataFolder, OnlyAFolderOfOursThatNobodyElseCanWriteIsUsed) {
  std::string root = scratchDir();
  ASSERT_FALSE(root.empty());
  const DataFolderCandidates c{root + "/exe/webview2-data", root + "/cache/VESK-Shell/WebView2", root + "/tmp/WebView2"};
  ASSERT_EQ(::mkdir((root + "/exe").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/elsewhere").c_str(), 0700), 0);
  auto usable = [](const std::string& p) { return os::makePrivateDir(p).ok(); };
  struct Case {
    std::string what;
    std::function<void()> plant;
    DataFolderCandidates candidates;
    std::string want;
  };
  const Case cases[] = {
      {"beside the program, made here", [] {}, c, c.beside},
      {"a link planted beside the program", [&] { ::symlink((root + "/elsewhere").c_str(), c.beside.c_str()); }, c,
       c.cache},
      {"a folder beside the program that others can write",
       [&] {
         ::mkdir(c.beside.c_str(), 0700);
         ::chmod(c.beside.c_str(), 0777);
       },
       c, c.cache},
      {"a file beside the program", [&] { std::ofstream(c.beside) << "x"; }, c, c.cache},
      // No cache folder (refused): never a relative "WebView2", the temporary folder's instead.
      {"no cache folder", [&] { std::ofstream(c.beside) << "x"; }, {c.beside, "", c.temp}, c.temp},
      {"nothing usable", [&] { std::ofstream(c.beside) << "x"; }, {c.beside, "", ""}, ""},
  };
  for (const auto& k : cases) {
    std::filesystem::remove_all(c.beside);
    k.plant();
    EXPECT_EQ(chooseDataFolder(k.candidates, usable), k.want) << k.what;
  }

  // Every candidate is absolute or left out; beside the program only where that is this system's
  // rule (Windows), never on Linux, where it would be the user's current folder.
  auto made = webviewDataCandidates("relative/VESK-Shell", true);
  EXPECT_EQ(made.cache, "");
  EXPECT_TRUE(os::isAbsolutePath(made.beside)) << made.beside;
  EXPECT_TRUE(made.beside.ends_with("/webview2-data")) << made.beside;
  EXPECT_EQ(made.temp, os::joinPath(os::tempCacheFolder(), "WebView2"));
  EXPECT_EQ(webviewDataCandidates("relative/VESK-Shell", false).beside, "");
  EXPECT_EQ(webviewDataCandidates("").cache, "");
  EXPECT_EQ(webviewDataCandidates(root + "/cache/VESK-Shell").cache, c.cache);
  EXPECT_EQ(webviewDataCandidates(root + "/cache/VESK-Shell").beside.empty(), !kDataBesideProgram);
  std::filesystem::remove_all(root);
}
