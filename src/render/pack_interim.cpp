// Plain loops behind pack.h until the vector kernels arrive.
#include "render/pack.h"

// Packs pictures with simple per-pixel loops, without a kernel table; it defines the same two
// functions as pack.cpp, so a program can link only one of them.
void vopa_mpv_pack_rgb24(const uint8_t *src, uint64_t stride, int32_t width, int32_t height, uint8_t *dst) {
  for (int32_t y = 0; y < height; y++) {
    const uint8_t *row = src + static_cast<uint64_t>(y) * stride;
    for (int32_t x = 0; x < width; x++) {
      *dst++ = row[x * 4];
      *dst++ = row[x * 4 + 1];
      *dst++ = row[x * 4 + 2];
    }
  }
}

void vopa_mpv_pack_gray(const uint8_t *src, uint64_t stride, int32_t width, int32_t height, uint8_t *dst) {
  for (int32_t y = 0; y < height; y++) {
    const uint8_t *row = src + static_cast<uint64_t>(y) * stride;
    for (int32_t x = 0; x < width; x++) {
      // Pure red gives 77 * 255 = 19635, and >> 8 makes 76.
      const uint8_t *p = row + x * 4;
      *dst++ = static_cast<uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
    }
  }
}
