/*
 * Decodes one of two embedded PNGs into a colour buffer plus a one-bit mask, then paints a dot
 * over it whose colour comes from the state. MakeIcon drives the work and returns an error only
 * when decoding fails. The pixel helpers and the dot painter change the same image in place, and
 * the dot must come last because it overwrites both the shield's pixels and their mask bits.
 */
#include "internal/tray/icon.h"

#include <stb_image.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace corvane::tray {

extern const std::string_view kIcon16PNG;
extern const std::string_view kIcon32PNG;

RGB DotColour(IconState state) {
  switch (state) {
    case IconState::kNoAnswer:
      return {224, 160, 22};
    case IconState::kAlert:
      return {209, 51, 46};
    case IconState::kActive:
    default:
      return {46, 160, 67};
  }
}

namespace {

// Mask rows are packed eight pixels to a byte, leftmost in the high bit: x = 10 is byte 1, bit
// 0x20. A set bit means transparent, so clearing it makes the pixel show.
void clearMask(platform::IconImage& img, int x, int y) {
  img.Mask[static_cast<size_t>(y * img.MaskStride() + x / 8)] &=
      static_cast<uint8_t>(~(0x80 >> (x % 8)));
}

void setColour(platform::IconImage& img, int x, int y, RGB c) {
  uint8_t* px = &img.BGRA[static_cast<size_t>((y * img.Width + x) * 4)];
  px[0] = c.B;
  px[1] = c.G;
  px[2] = c.R;
  px[3] = 255;
}

// The dot: a disc of radius width/8 (at least 2) touching the bottom-right corner, with a dark
// rim of about 0.7 pixels so it stands out on any panel colour.
void drawStatusPip(platform::IconImage& img, RGB colour) {
  // At width 16, r is 2 and the centre 13.5, so the disc's edge meets the image's edge. Squared
  // distances up to 4 get the colour, and those up to 7.29 the rim.
  const int r = std::max(img.Width / 8, 2);
  const double cx = img.Width - r - 0.5;
  const double cy = img.Height - r - 0.5;
  const double outer = (r + 0.7) * (r + 0.7);
  for (int y = 0; y < img.Height; y++) {
    for (int x = 0; x < img.Width; x++) {
      const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 > outer) {
        continue;
      }
      clearMask(img, x, y);
      setColour(img, x, y, d2 > static_cast<double>(r) * r ? kDotOutline : colour);
    }
  }
}

}  // namespace

base::Result<platform::IconImage> MakeIcon(int icon_px, IconState state) {
  const std::string_view png = icon_px > 31 ? kIcon32PNG : kIcon16PNG;
  int w = 0, h = 0, channels = 0;
  // Asking for 4 channels gives RGBA whatever the PNG holds, so the loop can step by 4.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                            static_cast<int>(png.size()),
                            &w,
                            &h,
                            &channels,
                            4),
      stbi_image_free);
  if (!pixels) {
    return base::Errorf("descodificant la icona: {}", stbi_failure_reason());
  }
  platform::IconImage img;
  img.Width = w;
  img.Height = h;
  img.Mask.assign(static_cast<size_t>(img.MaskStride() * h), 0);
  img.BGRA.assign(static_cast<size_t>(w * h * 4), 0);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const stbi_uc* p = pixels.get() + (y * w + x) * 4;
      // The mask has no half tones: alpha below 128 becomes fully transparent and keeps its zeroed
      // colour.
      if (p[3] < 128) {
        img.Mask[static_cast<size_t>(y * img.MaskStride() + x / 8)] |=
            static_cast<uint8_t>(0x80 >> (x % 8));
        continue;
      }
      // Kept pixels become opaque, so their colour is darkened by the lost alpha: 200 at alpha 128
      // gives 100.
      auto pre = [&](stbi_uc c) { return static_cast<uint8_t>(c * p[3] / 255); };
      setColour(img, x, y, RGB{pre(p[0]), pre(p[1]), pre(p[2])});
    }
  }
  drawStatusPip(img, DotColour(state));
  return img;
}

}  // namespace corvane::tray
