// AArch64 packing kernels. Advanced SIMD is always present there; the
// structure loads split the pixels into planes, which suits both packers.
#if defined(__aarch64__)
#include <arm_neon.h>

#include "render/pack_isa.h"

namespace {

// 16 pixels: R, G, B planes in, interleaved R, G, B out; byte 3 is dropped.
inline void vopa_mpv_rgb24_16_neon(const uint8_t *s, uint8_t *d) {
  uint8x16x4_t px = vld4q_u8(s);
  uint8x16x3_t rgb = {{px.val[0], px.val[1], px.val[2]}};
  vst3q_u8(d, rgb);
}

void vopa_mpv_rgb24_row_neon(const uint8_t *s, uint8_t *d, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    vopa_mpv_rgb24_16_neon(s + 4 * i, d + 3 * i);
    vopa_mpv_rgb24_16_neon(s + 4 * i + 64, d + 3 * i + 48);
  }
  if (i + 16 <= n) {
    vopa_mpv_rgb24_16_neon(s + 4 * i, d + 3 * i);
    i += 16;
  }
  vopa_mpv_rgb24_pixels(s + 4 * i, d + 3 * i, n - i);
}

// 16-bit sums of 8-bit products: at most 256 * 255, so they cannot wrap.
inline uint8x8_t vopa_mpv_gray_8_neon(uint8x8_t r, uint8x8_t g, uint8x8_t b) {
  uint16x8_t sum = vmull_u8(r, vdup_n_u8(77));
  sum = vmlal_u8(sum, g, vdup_n_u8(150));
  sum = vmlal_u8(sum, b, vdup_n_u8(29));
  return vshrn_n_u16(sum, 8);
}

inline void vopa_mpv_gray_16_neon(const uint8_t *s, uint8_t *d) {
  uint8x16x4_t px = vld4q_u8(s);
  uint8x8_t lo = vopa_mpv_gray_8_neon(vget_low_u8(px.val[0]),
                                      vget_low_u8(px.val[1]),
                                      vget_low_u8(px.val[2]));
  uint8x8_t hi = vopa_mpv_gray_8_neon(vget_high_u8(px.val[0]),
                                      vget_high_u8(px.val[1]),
                                      vget_high_u8(px.val[2]));
  vst1q_u8(d, vcombine_u8(lo, hi));
}

void vopa_mpv_gray_row_neon(const uint8_t *s, uint8_t *d, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    vopa_mpv_gray_16_neon(s + 4 * i, d + i);
  vopa_mpv_gray_pixels(s + 4 * i, d + i, n - i);
}

}  // namespace

void vopa_mpv_pack_rgb24_neon(const uint8_t *src, uint64_t stride,
                              int32_t width, int32_t height, uint8_t *dst) {
  vopa_mpv_pack_walk(src, stride, width, height, dst, 3,
                     vopa_mpv_rgb24_row_neon);
}

void vopa_mpv_pack_gray_neon(const uint8_t *src, uint64_t stride,
                             int32_t width, int32_t height, uint8_t *dst) {
  vopa_mpv_pack_walk(src, stride, width, height, dst, 1,
                     vopa_mpv_gray_row_neon);
}

#endif
