#include "cmd/client/desktop/window_placement.h"

#include <algorithm>

#include "cmd/client/desktop/native_window.h"

namespace vesk::client {

ScreenArea placeCentred(const ScreenArea& screen, const ScreenArea& work, int width, int height) {
  ScreenArea w;
  w.width = work.width > 0 ? std::min(width, work.width) : width;
  w.height = work.height > 0 ? std::min(height, work.height) : height;
  w.left = screen.left + centredOrigin(screen.width, w.width);
  w.top = screen.top + centredOrigin(screen.height, w.height);
  if (work.width > 0) w.left = std::clamp(w.left, work.left, work.left + work.width - w.width);
  if (work.height > 0) w.top = std::clamp(w.top, work.top, work.top + work.height - w.height);
  return w;
}

}  // namespace vesk::client
