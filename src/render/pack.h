// Packing of 4-byte RGBx pictures into RGB24 or grey bytes: the per-frame hot
// path of every software picture. Source: `height` rows of `width` pixels,
// row r at src + r * stride (stride >= width * 4, any alignment); bytes 0, 1,
// 2 of a pixel are R, G, B and byte 3 is ignored. Output rows follow one
// another with no gaps. width and height are at least 1.
#pragma once
#include <cstddef>
#include <cstdint>

using vopa_mpv_pack_fn = void (*)(const uint8_t *src, uint64_t stride,
                                  int32_t width, int32_t height, uint8_t *dst);

// width * height * 3 bytes: R, G, B of each pixel.
void vopa_mpv_pack_rgb24(const uint8_t *src, uint64_t stride, int32_t width,
                         int32_t height, uint8_t *dst);
// width * height bytes: (77 R + 150 G + 29 B) >> 8.
void vopa_mpv_pack_gray(const uint8_t *src, uint64_t stride, int32_t width,
                        int32_t height, uint8_t *dst);

// The byte-at-a-time rule that every faster kernel must match exactly.
void vopa_mpv_pack_rgb24_scalar(const uint8_t *src, uint64_t stride,
                                int32_t width, int32_t height, uint8_t *dst);
void vopa_mpv_pack_gray_scalar(const uint8_t *src, uint64_t stride,
                               int32_t width, int32_t height, uint8_t *dst);

// Every kernel built for this architecture, for tests and benchmarks;
// `supported` says whether this CPU can run it.
struct vopa_mpv_pack_kernel {
  const char *name;
  bool supported;
  vopa_mpv_pack_fn rgb24;
  vopa_mpv_pack_fn gray;
};

const vopa_mpv_pack_kernel *vopa_mpv_pack_kernels(size_t *count);
// Name of the kernel that vopa_mpv_pack_rgb24 and vopa_mpv_pack_gray use.
const char *vopa_mpv_pack_kernel_in_use(void);
