// The window and tray logic above the desktop, over a stand-in desktop: the native window's
// start-up, the tray routes, what the desktop's reports change, and the presence look.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "cmd/client/client_router.h"
#include "cmd/client/desktop/tray.h"
#include "cmd/client/window_control.h"
#include "shell/assets.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::client;
using namespace vesk::fixtures;

namespace {

// A desktop recording what is asked of it: with a UI window when `hasWindow` (or once its
// start-up gives `made`), shown at first.
class StandInDesktop final : public Desktop {
 public:
  explicit StandInDesktop(bool hasWindow) : hasWindow_(hasWindow) {}
  std::vector<std::string> done;
  bool engine = false;
  Result<std::string> made = failure("");

  void startTray(DesktopEvents&) override { done.push_back("tray"); }
  void removeTrayIcon() override { done.push_back("remove"); }
  void setTrayLook(TrayLook look) override { done.push_back(std::string("look ") + trayTipFor(look)); }
  void watchSystemResume(DesktopEvents&) override { done.push_back("watch"); }
  bool engineAvailable() override { return engine; }
  Result<std::string> prepareWindow(const WindowOptions& options, DesktopEvents&) override {
    done.push_back(options.startHidden ? "prepare hidden" : "prepare");
    if (made) hasWindow_ = true;
    return made;
  }
  void navigate(const std::string& address) override { done.push_back("navigate " + address); }
  void runWindow() override { done.push_back("run"); }
  bool visible() override { return hasWindow_ && shown_; }
  bool hide() override {
    if (!hasWindow_) return false;
    shown_ = false;
    done.push_back("hide");
    return true;
  }
  Result<bool> show() override {
    if (!hasWindow_) return false;
    shown_ = true;
    done.push_back("show");
    return true;
  }

 private:
  bool hasWindow_;
  bool shown_ = true;
};

// Passes each state the kernel moves into on to the window, as main's observer does.
class LookObserver final : public KernelObserver {
 public:
  explicit LookObserver(ClientWindow& window) : window_(window) {}
  void stateChanged(ConnectionState state) override { window_.showPresence(state); }
  void remember(const RememberedState&) override {}

 private:
  ClientWindow& window_;
};

}  // namespace

TEST(TrayRoutes, WithoutTrayOrWindow) {
  struct Case {
    std::string path;
    std::string method;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/tray/status", "GET", 200, "{\"error\":\"\",\"ok\":true,\"ready\":false,\"visible\":false,\"window\":false}\n"},
      {"/api/tray/status", "PATCH", 200, "{\"error\":\"\",\"ok\":true,\"ready\":false,\"visible\":false,\"window\":false}\n"},
      {"/api/tray/show", "GET", 405, ""},
      {"/api/tray/show", "post", 405, ""},
      {"/api/tray/show", "POST", 200, "{\"ok\":true}\n"},  // no window and no UI address yet: nothing opens
      {"/api/tray/minimize", "GET", 405, ""},
      {"/api/tray/minimize", "post", 405, ""},
      {"/api/tray/minimize", "POST", 200, "{\"ok\":false,\"reason\":\"tray_not_ready\"}\n"},
  };
  StandInDesktop desktop(false);
  ClientWindow window(desktop);
  KernelState kernel;
  ServerLink link(kernel);
  Router router;
  AssetTree tree(embeddedFiles());
  ASSERT_TRUE(buildClientRouter(router, tree, kernel, link, window).ok());
  for (const auto& c : cases) {
    Answer a = call(router, c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
  }
  EXPECT_TRUE(desktop.done.empty());
}

TEST(TrayRoutes, HideWaitsForTheIconAndTheMenuDrivesTheWindow) {
  StandInDesktop desktop(true);
  ClientWindow window(desktop);
  KernelState kernel;
  ServerLink link(kernel);
  Router router;
  AssetTree tree(embeddedFiles());
  ASSERT_TRUE(buildClientRouter(router, tree, kernel, link, window).ok());
  auto trayReadyInStatus = [&] {
    return decodeFirstJson(call(router, "GET", "/api/client/status").body)->find("tray_ready")->boolean();
  };

  window.traySetupFailed("create: ", "create tray window: %v", "no display");
  EXPECT_EQ(call(router, "POST", "/api/tray/minimize").body, "{\"ok\":false,\"reason\":\"tray_not_ready\"}\n");
  EXPECT_EQ(window.trayStatus().stringMember("error"), "create: no display");
  window.trayAddFailed(-1, "busy");
  EXPECT_EQ(window.trayStatus().stringMember("error"), "notify result=-1 err=busy");

  EXPECT_FALSE(trayReadyInStatus());
  window.trayIconAdded(true);
  EXPECT_TRUE(trayReadyInStatus());
  EXPECT_EQ(window.trayStatus().stringMember("error"), "");
  EXPECT_EQ(call(router, "POST", "/api/tray/minimize").body, "{\"ok\":true}\n");
  EXPECT_EQ(call(router, "GET", "/api/tray/status").body,
            "{\"error\":\"\",\"ok\":true,\"ready\":true,\"visible\":false,\"window\":false}\n");
  window.trayCommand(menuOpenID);
  window.trayCommand(menuHideID);
  window.trayActivated();
  window.trayCommand(424242);  // no such entry: nothing
  EXPECT_EQ(desktop.done, (std::vector<std::string>{"hide", "show", "hide", "show"}));
}

// A close hides to the tray only while the icon is up; otherwise it ends the client.
TEST(TrayRoutes, CloseHidesOnlyWithTheIconUp) {
  StandInDesktop desktop(true);
  ClientWindow window(desktop);
  EXPECT_FALSE(window.closeToTray());
  window.trayAddFailed(0, "no shell");
  EXPECT_FALSE(window.closeToTray());
  window.trayIconAdded(true);
  EXPECT_TRUE(window.closeToTray());
  window.trayIconRemoved();  // the tray window closed from outside, the panel gone
  EXPECT_FALSE(window.closeToTray());
  EXPECT_TRUE(window.trayReady());
  window.trayIconAdded(false);
  EXPECT_TRUE(window.closeToTray());
}

// Started in the tray, the UI is shown when the icon cannot come up, and only then: never hidden
// with nothing to bring it back, never shown twice on its own.
TEST(TrayRoutes, StartInTrayShowsTheWindowWhenTheIconFails) {
  struct Case {
    const char* name;
    bool inTray;
    bool shownBefore;
    void (*failure)(ClientWindow&);
    std::vector<std::string> done;
  };
  auto addFailed = [](ClientWindow& w) { w.trayAddFailed(0, "no shell"); };
  auto setupFailed = [](ClientWindow& w) { w.traySetupFailed("create: ", "create tray window: %v", "no display"); };
  auto added = [](ClientWindow& w) { w.trayIconAdded(true); };
  const Case cases[] = {
      {"in the tray, six adds failed", true, false, addFailed, {"show"}},
      {"in the tray, set-up failed", true, false, setupFailed, {"show"}},
      {"in the tray, icon up", true, false, added, {}},
      {"in the tray, already shown", true, true, addFailed, {"show"}},
      {"ordinary start", false, false, addFailed, {}},
  };
  for (const auto& c : cases) {
    StandInDesktop desktop(true);
    ClientWindow window(desktop);
    if (c.inTray) window.startInTray();
    EXPECT_EQ(window.startsInTray(), c.inTray) << c.name;
    if (c.shownBefore) window.show();
    c.failure(window);
    EXPECT_EQ(desktop.done, c.done) << c.name;
  }
}

// The tray starts with the ear for the machine waking; the looks go to the desktop as they come;
// each wake reaches the handler main set, and none set is no fault.
TEST(TrayRoutes, LooksPassThroughAndEachWakeReachesTheHandler) {
  StandInDesktop desktop(false);
  ClientWindow window(desktop);
  window.systemResumed();  // no handler yet
  int wakes = 0;
  window.onSystemResumed([&] { wakes++; });
  window.startTray("http://127.0.0.1:8766/");
  window.showPresence(ConnectionState::reconnecting);
  window.showPresence(ConnectionState::connected);
  window.systemResumed();
  window.systemResumed();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(desktop.done, (std::vector<std::string>{"tray", "watch", std::string("look ") + trayTipReconnecting,
                                                    std::string("look ") + trayTipConnected}));
}

// The native window's start-up: without the engine nothing is made; a window that cannot be made
// leaves the tray to start-up's fallback; a made one (hidden when started in the tray) gets the
// tray, the page and its loop, in that order, and the status names it.
TEST(NativeWindow, MadeOnlyWithTheEngineAndThenTrayPageAndLoop) {
  std::string cache = scratchDir();
  ASSERT_FALSE(cache.empty());
  const std::string ui = "http://127.0.0.1:8766/";
  struct Case {
    const char* name;
    bool engine;
    bool made;
    bool inTray;
    NativeOutcome outcome;
    std::vector<std::string> done;
  };
  const Case cases[] = {
      {"no engine", false, true, false, NativeOutcome::NoWindow, {}},
      {"the window cannot be made", true, false, false, NativeOutcome::NoWindow, {"prepare"}},
      {"made", true, true, false, NativeOutcome::Closed, {"prepare", "tray", "watch", "navigate " + ui, "run"}},
      {"made in the tray", true, true, true, NativeOutcome::Closed,
       {"prepare hidden", "tray", "watch", "navigate " + ui, "run"}},
  };
  for (const auto& c : cases) {
    StandInDesktop desktop(false);
    desktop.engine = c.engine;
    if (c.made) desktop.made = std::string("1a2b");
    ClientWindow window(desktop);
    if (c.inTray) window.startInTray();
    EXPECT_EQ(window.runNativeWindow(cache, ui), c.outcome) << c.name;
    EXPECT_EQ(desktop.done, c.done) << c.name;
    EXPECT_EQ(window.trayStatus().find("window")->boolean(), c.outcome == NativeOutcome::Closed) << c.name;
  }
  std::filesystem::remove_all(cache);
}

// What the icon says follows the session through the kernel's states: a first connect still under
// way is not connected yet, only a held session being got back is reconnecting, and a failed
// connect or a disconnect is not connected.
TEST(TrayRoutes, TheIconFollowsThePresenceState) {
  StandInDesktop desktop(false);
  ClientWindow window(desktop);
  LookObserver observer(window);
  KernelState kernel([] { return 0.5; });
  kernel.setObserver(&observer);
  const ServerAddress server{"http://127.0.0.1:9"};
  auto ticket = kernel.beginConnect(server, false);
  ASSERT_TRUE(kernel.accepted(ticket, "s-1"));
  kernel.beatFailed(kernel.job(), "refused");
  kernel.beatSucceeded(kernel.job(), false);
  kernel.disconnect();
  ASSERT_TRUE(kernel.connectFailed(kernel.beginConnect(server, false), "服务器不可达: refused", "connect failed"));
  const std::string notConnected = std::string("look ") + trayTipNotConnected;
  EXPECT_EQ(desktop.done, (std::vector<std::string>{notConnected, std::string("look ") + trayTipConnected,
                                                    std::string("look ") + trayTipReconnecting,
                                                    std::string("look ") + trayTipConnected, notConnected,
                                                    notConnected, notConnected}));
  EXPECT_EQ(trayTipFor(std::nullopt), std::string(trayTipText)) << "before any state, the plain tip";
}
