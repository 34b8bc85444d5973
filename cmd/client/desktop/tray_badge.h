// The status badge in the tray icon's corner, drawn over the emblem by every desktop alike: a
// filled green dot (connected), an amber ring (reconnecting), a grey dot struck through (not
// connected). The shapes differ as well as the colours, and each badge sits in a white halo inside
// a dark rim, so it reads on light and dark panels and without telling colours apart.
#pragma once

#include <cstdint>
#include <vector>

#include "cmd/client/desktop/tray.h"

namespace vesk::client {

// A square or oblong image, straight (not premultiplied) RGBA, 8 bits a channel, rows top down.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// Where the badge lies in an image of that size: its centre and outer radius, in pixels.
struct BadgeCircle {
  double cx = 0;
  double cy = 0;
  double radius = 0;
};
BadgeCircle trayBadgeCircle(int width, int height);

// Draws the look's badge over the image's bottom-right corner, anti-aliased; the rest of the image
// is left as it was. An image of the wrong length is left alone.
void drawTrayBadge(RgbaImage& image, TrayLook look);

}  // namespace vesk::client
