// The client's route table: the kernel's routes and the methods each one takes.
#include <gtest/gtest.h>

#include "cmd/client/client_router.h"
#include "cmd/client/desktop/desktop.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::client;
using namespace vesk::fixtures;

TEST(KernelRoutes, WrongMethodsAnswer405WithOkFalseAndTheStatusAnswersEveryMethod) {
  std::unique_ptr<Desktop> desktop = makeDesktop();
  ClientWindow window(*desktop);
  KernelState kernel;
  ServerLink link(kernel);
  Router router;
  AssetTree tree(embeddedFiles());
  // Fatal on failure, because without the routes every answer below would be meaningless.
  ASSERT_TRUE(buildClientRouter(router, tree, kernel, link, window).ok());
  for (const std::string path : {"/api/client/connect", "/api/client/disconnect", "/api/client/clean"})
    for (const std::string method : {"GET", "post", "PUT", "HEAD"}) {
      Answer a = call(router, method, path);
      EXPECT_EQ(a.status, 405) << method << " " << path;
      EXPECT_EQ(a.body, "{\"ok\":false}\n") << method << " " << path;
    }
  for (const std::string method : {"GET", "POST", "HEAD", "DELETE"}) {
    Answer a = call(router, method, "/api/client/status");
    EXPECT_EQ(a.status, 200) << method;
  }
  // The same path that refused four methods above succeeds with POST, though the test has asked
  // for no connection.
  EXPECT_EQ(call(router, "POST", "/api/client/clean").body, "{\"ok\":true}\n");
}
