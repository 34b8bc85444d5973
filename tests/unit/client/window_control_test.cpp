// The window and tray logic above the desktop, over a stand-in desktop: the tray routes, and what
// the desktop's reports change.
#include <gtest/gtest.h>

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

// A desktop with one window (handle 7) when `hasWindow`, recording what is done to it.
class StandInDesktop final : public Desktop {
 public:
  explicit StandInDesktop(bool hasWindow) : hasWindow_(hasWindow) {}
  std::vector<std::string> done;

  void startTray(DesktopEvents&) override { done.push_back("tray"); }
  void removeTrayIcon() override { done.push_back("remove"); }
  void setTrayLook(TrayLook look) override { done.push_back(std::string("look ") + trayTipFor(look)); }
  void watchSystemResume(DesktopEvents&) override { done.push_back("watch"); }
  bool engineAvailable() override { return false; }
  std::uintptr_t createWindow(const WindowOptions&, DesktopEvents&) override { return 0; }
  void navigate(const std::string&) override {}
  void runWindow() override {}
  bool isWindow(std::uintptr_t w) override { return hasWindow_ && w == 7; }
  bool isVisible(std::uintptr_t) override { return shown_; }
  void hide(std::uintptr_t) override {
    shown_ = false;
    done.push_back("hide");
  }
  void showAndRaise(std::uintptr_t) override {
    shown_ = true;
    done.push_back("show");
  }
  std::uintptr_t findByTitle() override { return hasWindow_ ? 7 : 0; }

 private:
  bool hasWindow_;
  bool shown_ = true;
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
  window.setPresenceLook(TrayLook::reconnecting);
  window.setPresenceLook(TrayLook::connected);
  window.systemResumed();
  window.systemResumed();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(desktop.done, (std::vector<std::string>{"tray", "watch", std::string("look ") + trayTipReconnecting,
                                                    std::string("look ") + trayTipConnected}));
}
