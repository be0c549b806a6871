// Shared pieces of the packing kernels: the frame walk and the per-pixel rule
// used for row tails. Internal to src/render/pack*.cpp.
#pragma once
#include <cstddef>
#include <cstdint>

// Calls row(src_row, dst_row, pixels) once per row. When the rows touch
// (stride == width * 4) the picture is one long row, which leaves a single
// tail instead of one per row.
template <typename Row>
inline void vopa_mpv_pack_walk(const uint8_t *src, uint64_t stride,
                               int32_t width, int32_t height, uint8_t *dst,
                               size_t out_bytes_per_pixel, Row row) {
  size_t w = static_cast<size_t>(width);
  size_t h = static_cast<size_t>(height);
  if (stride == w * 4) {
    row(src, dst, w * h);
    return;
  }
  for (size_t r = 0; r < h; r++)
    row(src + r * stride, dst + r * w * out_bytes_per_pixel, w);
}

// Reads bytes 0..2 of each pixel only, so a tail never touches byte 3 of
// the last pixel of a buffer.
inline void vopa_mpv_rgb24_pixels(const uint8_t *src, uint8_t *dst,
                                  size_t n) {
  for (size_t i = 0; i < n; i++) {
    dst[3 * i + 0] = src[4 * i + 0];
    dst[3 * i + 1] = src[4 * i + 1];
    dst[3 * i + 2] = src[4 * i + 2];
  }
}

// The weights add up to 256, so the sum fits in 16 bits and grey in, grey out.
inline uint8_t vopa_mpv_gray_of(const uint8_t *px) {
  unsigned sum = 77u * px[0] + 150u * px[1] + 29u * px[2];
  return static_cast<uint8_t>(sum >> 8);
}

inline void vopa_mpv_gray_pixels(const uint8_t *src, uint8_t *dst, size_t n) {
  for (size_t i = 0; i < n; i++)
    dst[i] = vopa_mpv_gray_of(src + 4 * i);
}

#if defined(__x86_64__)
void vopa_mpv_pack_rgb24_ssse3(const uint8_t *src, uint64_t stride,
                               int32_t width, int32_t height, uint8_t *dst);
void vopa_mpv_pack_gray_ssse3(const uint8_t *src, uint64_t stride,
                              int32_t width, int32_t height, uint8_t *dst);
void vopa_mpv_pack_rgb24_avx2(const uint8_t *src, uint64_t stride,
                              int32_t width, int32_t height, uint8_t *dst);
void vopa_mpv_pack_gray_avx2(const uint8_t *src, uint64_t stride,
                             int32_t width, int32_t height, uint8_t *dst);
#endif

#if defined(__aarch64__)
void vopa_mpv_pack_rgb24_neon(const uint8_t *src, uint64_t stride,
                              int32_t width, int32_t height, uint8_t *dst);
void vopa_mpv_pack_gray_neon(const uint8_t *src, uint64_t stride,
                             int32_t width, int32_t height, uint8_t *dst);
#endif
