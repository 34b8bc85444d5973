// The client window's place: centred on the screen, held inside the work area.
#include <gtest/gtest.h>

#include <array>

#include "cmd/client/desktop/window_placement.h"

using namespace vesk::client;

TEST(WindowPlacement, CentredAndInsideTheWorkArea) {
  const ScreenArea fullHd{0, 0, 1920, 1080};
  struct Case {
    const char* name;
    ScreenArea work;
    int width, height;
    ScreenArea want;
  };
  const Case cases[] = {
      {"fits: centred on the screen, halves rounded down", fullHd, 1180, 840, {370, 120, 1180, 840}},
      {"a task bar below that the window clears: unchanged", {0, 0, 1920, 1040}, 1180, 840, {370, 120, 1180, 840}},
      {"at 150 %: as tall as the work area, from its top", {0, 0, 1920, 1040}, 1770, 1260, {75, 0, 1770, 1040}},
      {"a task bar on top: below it", {0, 40, 1920, 1040}, 1770, 1260, {75, 40, 1770, 1040}},
      {"a screen smaller both ways: the work area", {0, 0, 1024, 728}, 1180, 840, {0, 0, 1024, 728}},
      {"a task bar on the left that the centred window overlaps: moved right", {600, 0, 1320, 1080}, 1180, 840,
       {600, 120, 1180, 840}},
      {"no work area known: the screen's rule alone", {}, 1770, 1260, {75, -90, 1770, 1260}},
  };
  for (const auto& c : cases) {
    ScreenArea got = placeCentred(fullHd, c.work, c.width, c.height);
    EXPECT_EQ((std::array<int, 4>{got.left, got.top, got.width, got.height}),
              (std::array<int, 4>{c.want.left, c.want.top, c.want.width, c.want.height}))
        << c.name;
  }
}
