// Desktop pieces that need no desktop: the bus checks, the web engine's data folder, and the
// badge the tray's looks draw over the emblem (their tool tips: window_control_test).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

#include "cmd/client/desktop/native_window.h"
#include "cmd/client/desktop/tray.h"
#include "cmd/client/desktop/tray_badge.h"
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

// The wake watch loads GLib only where a system bus may be: the variable (empty: none), else the
// socket where GLib looks.
TEST(SystemBus, ConceivableFromTheVariableElseTheSocket) {
  namespace fs = std::filesystem;
  std::string root = scratchDir();
  ASSERT_FALSE(root.empty());
  const std::string sock = root + "/system_bus_socket", file = root + "/plain", none = root + "/none";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sock;
  ::close(fd);
  std::ofstream(file) << "not a socket";
  struct Case {
    const char* name;
    const char* address;  // DBUS_SYSTEM_BUS_ADDRESS, nullptr for unset
    std::string socket;
    bool conceivable;
  };
  const Case cases[] = {
      {"an address, the socket missing", "unix:path=/nowhere", none, true},
      {"an empty address, though the socket is there", "", sock, false},
      {"no address, the socket there", nullptr, sock, true},
      {"no address, a plain file in its place", nullptr, file, false},
      {"no address, nothing there", nullptr, none, false},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> const char* {
      return std::string(name) == "DBUS_SYSTEM_BUS_ADDRESS" ? c.address : nullptr;
    };
    EXPECT_EQ(systemBusConceivable(lookup, c.socket), c.conceivable) << c.name;
  }
  fs::remove_all(root);
}
#endif

namespace {

RgbaImage filled(int size, std::array<std::uint8_t, 4> rgba) {
  RgbaImage image{size, size, {}};
  for (int i = 0; i < size * size; i++) image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
  return image;
}

RgbaImage badged(RgbaImage image, TrayLook look) {
  drawTrayBadge(image, look);
  return image;
}

const std::uint8_t* at(const RgbaImage& image, int x, int y) {
  return &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
}

double luminance(const std::uint8_t* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; }

// The pixels a look leaves near white inside the badge's mark: where its shape has holes.
std::vector<bool> lightPixels(const RgbaImage& image, const BadgeCircle& c, double within) {
  std::vector<bool> light;
  for (int y = 0; y < image.height; y++)
    for (int x = 0; x < image.width; x++)
      light.push_back(std::hypot(x + 0.5 - c.cx, y + 0.5 - c.cy) < within && luminance(at(image, x, y)) > 200);
  return light;
}

}  // namespace

// The badge at every size a tray asks for (16 to 64 px, and the odd ones Windows' scales give):
// in the bottom-right corner only, the same over any panel or emblem colour, with a dark rim and
// a light halo, and told apart by shape as well as colour.
TEST(TrayBadge, ACornerBadgeThatReadsOnLightAndDarkAndDiffersInShape) {
  const TrayLook looks[] = {TrayLook::connected, TrayLook::reconnecting, TrayLook::notConnected};
  for (int size : {16, 20, 24, 32, 40, 48, 64}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const BadgeCircle c = trayBadgeCircle(size, size);
    EXPECT_DOUBLE_EQ(c.cx + c.radius, size);
    EXPECT_DOUBLE_EQ(c.cy + c.radius, size);
    EXPECT_GT(c.radius, size / 4.0);
    EXPECT_LT(c.radius, size / 3.0);
    const RgbaImage light = filled(size, {0xff, 0xff, 0xff, 0xff});
    const RgbaImage dark = filled(size, {0x17, 0x1a, 0x1d, 0xff});
    const RgbaImage clear = filled(size, {0x10, 0x20, 0x30, 0x00});
    std::vector<std::vector<bool>> shapes;
    for (TrayLook look : looks) {
      SCOPED_TRACE(trayTipFor(look));
      const RgbaImage onLight = badged(light, look), onDark = badged(dark, look), onClear = badged(clear, look);
      bool rim = false, halo = false;
      for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
          double d = std::hypot(x + 0.5 - c.cx, y + 0.5 - c.cy);
          const std::uint8_t *l = at(onLight, x, y), *k = at(onDark, x, y), *t = at(onClear, x, y);
          if (d > c.radius + 0.75) {
            // Outside the badge nothing changes.
            ASSERT_EQ(std::memcmp(l, at(light, x, y), 4), 0) << x << "," << y;
            ASSERT_EQ(std::memcmp(k, at(dark, x, y), 4), 0) << x << "," << y;
            ASSERT_EQ(std::memcmp(t, at(clear, x, y), 4), 0) << x << "," << y;
          } else if (d < c.radius - 0.75) {
            // Inside it, the badge alone: opaque, and the same whatever lies under it.
            ASSERT_EQ(std::memcmp(l, k, 4), 0) << x << "," << y;
            ASSERT_EQ(std::memcmp(l, t, 4), 0) << x << "," << y;
            ASSERT_EQ(l[3], 0xff);
          }
          // Around the mark: something dark on the light panel, something light on the dark one.
          if (d > c.radius * 0.7 && d < c.radius) {
            rim = rim || luminance(l) < 110;
            halo = halo || luminance(k) > 200;
          }
        }
      }
      EXPECT_TRUE(rim);
      EXPECT_TRUE(halo);
      shapes.push_back(lightPixels(onDark, c, c.radius * 0.55));
    }
    // With the colours taken away, each pair of looks still differs: the dot has no hole, the ring
    // one in its middle, the struck dot a bar across.
    for (std::size_t a = 0; a < shapes.size(); a++)
      for (std::size_t b = a + 1; b < shapes.size(); b++)
        EXPECT_NE(shapes[a], shapes[b]) << trayTipFor(looks[a]) << " / " << trayTipFor(looks[b]);
    EXPECT_EQ(std::count(shapes[0].begin(), shapes[0].end(), true), 0) << "the connected dot is solid";
  }
  RgbaImage wrong{16, 16, std::vector<std::uint8_t>(16 * 16 * 3, 7)};
  drawTrayBadge(wrong, TrayLook::connected);
  EXPECT_EQ(wrong.pixels, std::vector<std::uint8_t>(16 * 16 * 3, 7)) << "an image of the wrong length is left alone";
}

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
