#include "cmd/client/desktop/tray_badge.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vesk::client {

namespace {

using Rgb = std::array<double, 3>;

constexpr Rgb kRim{0x1f, 0x23, 0x28};
constexpr Rgb kHalo{0xff, 0xff, 0xff};
constexpr Rgb kGreen{0x16, 0xa3, 0x4a};
constexpr Rgb kAmber{0xe0, 0x8a, 0x00};
constexpr Rgb kGrey{0x6b, 0x72, 0x80};

// Samples per pixel along each axis.
constexpr int kGrid = 4;

// The badge's colour at a point, or nothing where the image shows through.
const Rgb* badgeAt(TrayLook look, double dx, double dy, double radius, double band) {
  double d = std::hypot(dx, dy);
  if (d > radius) return nullptr;
  double inner = radius - 2 * band;  // the mark's own radius, inside rim and halo
  if (d > radius - band) return &kRim;
  if (d > inner) return &kHalo;
  // The ring and the strike: a third of the mark, never thinner than a pixel and a half.
  double stroke = std::max(1.5, inner / 3);
  bool onRing = d >= inner - stroke;
  switch (look) {
    case TrayLook::connected:
      return &kGreen;
    case TrayLook::reconnecting:
      return onRing ? &kAmber : &kHalo;
    case TrayLook::notConnected:
      // The dot struck through from top left to bottom right.
      return std::abs(dx - dy) / std::sqrt(2.0) <= stroke / 2 ? &kHalo : &kGrey;
  }
  return nullptr;
}

}  // namespace

BadgeCircle trayBadgeCircle(int width, int height) {
  double size = std::min(width, height);
  // On half pixels, so that the centre falls on a pixel's centre or corner and the edges stay crisp.
  double radius = std::round(0.58 * size) / 2;
  return {width - radius, height - radius, radius};
}

void drawTrayBadge(RgbaImage& image, TrayLook look) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return;
  BadgeCircle c = trayBadgeCircle(image.width, image.height);
  // Rim and halo each near a fifth of the radius, at least a pixel: at 16 px each is one pixel.
  double band = std::max(1.0, c.radius / 5.5);
  int x0 = std::max(0, static_cast<int>(std::floor(c.cx - c.radius)));
  int y0 = std::max(0, static_cast<int>(std::floor(c.cy - c.radius)));
  for (int y = y0; y < image.height; y++) {
    for (int x = x0; x < image.width; x++) {
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
      // Premultiplied sums over the samples: the badge is opaque where it covers, the image
      // counts where it does not.
      double alpha = p[3] / 255.0;
      Rgb sum{0, 0, 0};
      double sumAlpha = 0;
      int covered = 0;
      for (int sy = 0; sy < kGrid; sy++) {
        for (int sx = 0; sx < kGrid; sx++) {
          double px = x + (sx + 0.5) / kGrid, py = y + (sy + 0.5) / kGrid;
          if (const Rgb* colour = badgeAt(look, px - c.cx, py - c.cy, c.radius, band)) {
            for (int i = 0; i < 3; i++) sum[i] += (*colour)[i];
            sumAlpha += 1;
            covered++;
          } else {
            for (int i = 0; i < 3; i++) sum[i] += p[i] * alpha;
            sumAlpha += alpha;
          }
        }
      }
      if (covered == 0) continue;
      for (int i = 0; i < 3; i++) p[i] = static_cast<std::uint8_t>(std::lround(std::clamp(sum[i] / sumAlpha, 0.0, 255.0)));
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * sumAlpha / (kGrid * kGrid)));
    }
  }
}

}  // namespace vesk::client
