// The tray routes without a tray or window, as the client's router serves them.
#include <gtest/gtest.h>

#include "cmd/client/client_router.h"
#include "cmd/client/window_control.h"
#include "shell/assets.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::client;
using namespace vesk::fixtures;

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
      {"/api/tray/show", "POST", 200, "{\"ok\":true}\n"},  // no window and no uiURL yet: nothing opens
      {"/api/tray/minimize", "GET", 405, ""},
      {"/api/tray/minimize", "post", 405, ""},
      {"/api/tray/minimize", "POST", 200, "{\"ok\":false,\"reason\":\"tray_not_ready\"}\n"},
  };
  KernelState kernel;
  Router router;
  AssetTree tree(embeddedFiles());
  ASSERT_TRUE(buildClientRouter(router, tree, kernel, [] { return false; }).ok());
  for (const auto& c : cases) {
    Answer a = call(router, c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
  }
}
