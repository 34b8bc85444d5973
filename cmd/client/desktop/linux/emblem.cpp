#include "cmd/client/desktop/linux/emblem.h"

#include "cmd/client/desktop/tray_badge.h"
#include "shell/assets.h"

namespace vesk::client {

GdkPixbuf* emblemPixbuf(const PixbufApi& px, int size) {
  auto png = AssetTree(embeddedFiles()).read("web/icon.png");
  if (!png) return nullptr;
  GdkPixbufLoader* loader = px.gdk_pixbuf_loader_new();
  if (!loader) return nullptr;
  GdkPixbuf* scaled = nullptr;
  bool wrote = px.gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
  if (px.gdk_pixbuf_loader_close(loader, nullptr) && wrote) {
    if (GdkPixbuf* full = px.gdk_pixbuf_loader_get_pixbuf(loader))
      scaled = px.gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER);
  }
  if (const GioApi* g = loadGio().valueOr(nullptr)) g->g_object_unref(loader);
  return scaled;
}

std::string toNetworkARGB(const unsigned char* pixels, int width, int height, int rowstride, int channels) {
  std::string out;
  out.reserve(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; y++) {
    const unsigned char* p = pixels + static_cast<size_t>(y) * rowstride;
    for (int x = 0; x < width; x++, p += channels) {
      out.push_back(static_cast<char>(channels == 4 ? p[3] : 0xff));
      out.push_back(static_cast<char>(p[0]));
      out.push_back(static_cast<char>(p[1]));
      out.push_back(static_cast<char>(p[2]));
    }
  }
  return out;
}

namespace {

// RGB or RGBA rows to the badge's straight RGBA; opaque when no alpha.
RgbaImage toRgba(const unsigned char* pixels, int width, int height, int rowstride, int channels) {
  RgbaImage image{width, height, {}};
  image.pixels.reserve(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; y++) {
    const unsigned char* p = pixels + static_cast<size_t>(y) * rowstride;
    for (int x = 0; x < width; x++, p += channels) {
      image.pixels.insert(image.pixels.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : static_cast<unsigned char>(0xff)});
    }
  }
  return image;
}

}  // namespace

std::vector<ArgbPixmap> emblemPixmaps(const std::vector<int>& sizes, std::optional<TrayLook> look) {
  std::vector<ArgbPixmap> out;
  const PixbufApi* px = loadPixbuf().valueOr(nullptr);
  const GioApi* g = loadGio().valueOr(nullptr);
  if (!px || !g) return out;
  for (int size : sizes) {
    GdkPixbuf* pb = emblemPixbuf(*px, size);
    if (!pb) continue;
    int channels = px->gdk_pixbuf_get_n_channels(pb);
    if (channels == 3 || channels == 4) {
      ArgbPixmap m;
      m.width = px->gdk_pixbuf_get_width(pb);
      m.height = px->gdk_pixbuf_get_height(pb);
      const unsigned char* pixels = px->gdk_pixbuf_read_pixels(pb);
      int rowstride = px->gdk_pixbuf_get_rowstride(pb);
      if (look) {
        RgbaImage image = toRgba(pixels, m.width, m.height, rowstride, channels);
        drawTrayBadge(image, *look);
        m.data = toNetworkARGB(image.pixels.data(), m.width, m.height, m.width * 4, 4);
      } else {
        m.data = toNetworkARGB(pixels, m.width, m.height, rowstride, channels);
      }
      out.push_back(std::move(m));
    }
    g->g_object_unref(pb);
  }
  return out;
}

}  // namespace vesk::client
