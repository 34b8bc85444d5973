// The browser launch candidates.
#include <gtest/gtest.h>

#include "shell/browser.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
namespace fs = std::filesystem;
using namespace vesk::fixtures;

TEST(BrowserCandidates, InTheirOrder) {
  const std::string ui = "http://127.0.0.1:8766/";
  const std::vector<std::string> app = {"--app=" + ui, "--window-size=1200,820"};
  struct Case {
    BrowserOS os;
    std::vector<LaunchCandidate> want;
  };
  const Case cases[] = {
      {BrowserOS::Windows,
       {{"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe", app, true},
        {"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe", app, true},
        {"rundll32", {"url.dll,FileProtocolHandler", ui}, false}}},
      {BrowserOS::Linux, {{"/opt/microsoft/msedge/msedge", app, true}, {"xdg-open", {ui}, false}}},
  };
  for (const auto& c : cases) {
    auto got = browserCandidates(c.os, ui);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].program, c.want[i].program) << i;
      EXPECT_EQ(got[i].args, c.want[i].args) << got[i].program;
      EXPECT_EQ(got[i].fixedPath, c.want[i].fixedPath) << got[i].program;
    }
  }
  EXPECT_EQ(browserCandidates(ui).front().program, "/opt/microsoft/msedge/msedge");
}
