// Where the client's window goes on a screen: centred, and held inside the work area (the screen
// less the task bar) so that its caption can always be reached.
#pragma once

namespace vesk::client {

struct ScreenArea {
  int left = 0, top = 0, width = 0, height = 0;
};

// A window of `width` × `height` centred on `screen` (centredOrigin's rule), shrunk to fit `work`
// and moved into it where it would stick out. A window that fits keeps the centred place.
ScreenArea placeCentred(const ScreenArea& screen, const ScreenArea& work, int width, int height);

}  // namespace vesk::client
