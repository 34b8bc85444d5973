// The tray routes without a tray or window.
#include <gtest/gtest.h>

#include "cmd/client/window_control.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::client;
using namespace vesk::fixtures;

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
