#include "cmd/client/desktop/windows/badged_icon.h"

#include <cstring>
#include <vector>

#include "cmd/client/desktop/tray_badge.h"

namespace vesk::client {

namespace {

// The icon drawn into 32-bit top-down BGRA rows of size × size.
bool drawIcon(HICON icon, int size, std::uint8_t* bits, HDC dc) {
  std::memset(bits, 0, static_cast<std::size_t>(size) * size * 4);
  if (!DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL)) return false;
  GdiFlush();
  // An icon without an alpha channel leaves every alpha byte 0; ours is opaque throughout.
  bool anyAlpha = false;
  for (int i = 0; i < size * size && !anyAlpha; i++) anyAlpha = bits[i * 4 + 3] != 0;
  if (!anyAlpha)
    for (int i = 0; i < size * size; i++) bits[i * 4 + 3] = 0xff;
  return true;
}

}  // namespace

HICON makeBadgedIcon(HMODULE module, TrayLook look) {
  int size = GetSystemMetrics(SM_CXSMICON);
  if (size <= 0) size = 16;
  auto base = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (!base) return nullptr;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;  // top down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC dc = CreateCompatibleDC(nullptr);
  void* raw = nullptr;
  HBITMAP colour = dc ? CreateDIBSection(dc, &info, DIB_RGB_COLORS, &raw, nullptr, 0) : nullptr;
  HICON out = nullptr;
  if (colour && raw) {
    auto* bits = static_cast<std::uint8_t*>(raw);
    HGDIOBJ old = SelectObject(dc, colour);
    bool drawn = drawIcon(base, size, bits, dc);
    SelectObject(dc, old);
    if (drawn) {
      RgbaImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
      for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = bits[i + 2];
        image.pixels[i + 1] = bits[i + 1];
        image.pixels[i + 2] = bits[i];
        image.pixels[i + 3] = bits[i + 3];
      }
      drawTrayBadge(image, look);
      for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        bits[i] = image.pixels[i + 2];
        bits[i + 1] = image.pixels[i + 1];
        bits[i + 2] = image.pixels[i];
        bits[i + 3] = image.pixels[i + 3];
      }
      // The mask only counts where the colour bitmap has no alpha; all clear, it hides nothing.
      std::vector<std::uint8_t> zeros(static_cast<std::size_t>((size + 15) / 16) * 2 * size, 0);
      HBITMAP mask = CreateBitmap(size, size, 1, 1, zeros.data());
      if (mask) {
        ICONINFO parts{};
        parts.fIcon = TRUE;
        parts.hbmMask = mask;
        parts.hbmColor = colour;
        out = CreateIconIndirect(&parts);  // copies both bitmaps
        DeleteObject(mask);
      }
    }
  }
  if (colour) DeleteObject(colour);
  if (dc) DeleteDC(dc);
  DestroyIcon(base);
  return out;
}

}  // namespace vesk::client
