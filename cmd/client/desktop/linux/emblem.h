// The emblem (web/icon.png, built into the program) decoded with gdk-pixbuf, for the tray's
// pixmaps and the window's icons.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/client/desktop/linux/glib_library.h"
#include "cmd/client/desktop/tray.h"

namespace vesk::client {

// A new reference to the emblem scaled to size × size, nullptr when it cannot be decoded.
GdkPixbuf* emblemPixbuf(const PixbufApi& px, int size);

// One square image as the StatusNotifierItem protocol carries it: ARGB32, network byte order.
struct ArgbPixmap {
  int width = 0;
  int height = 0;
  std::string data;
};

// The emblem at each size, with the look's badge when one is given; empty when gdk-pixbuf is
// missing or the image cannot be decoded.
std::vector<ArgbPixmap> emblemPixmaps(const std::vector<int>& sizes, std::optional<TrayLook> look = std::nullopt);

// RGB or RGBA rows (each `rowstride` bytes) to ARGB32 in network byte order; opaque when no alpha.
std::string toNetworkARGB(const unsigned char* pixels, int width, int height, int rowstride, int channels);

}  // namespace vesk::client
