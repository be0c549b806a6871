// Per-pixel loops that turn 4-byte pixels (R, G, B, ignored) into packed
// RGB24 or 8-bit grey.  Source row r starts at SRC + r * STRIDE; the output
// rows follow one another with nothing between them.
#pragma once
#include <cstdint>

// Writes WIDTH * HEIGHT * 3 bytes to DST.
void vopa_mpv_pack_rgb24(const uint8_t *src, uint64_t stride, int32_t width, int32_t height, uint8_t *dst);
// Writes WIDTH * HEIGHT bytes to DST: (77 R + 150 G + 29 B) >> 8 per pixel.
void vopa_mpv_pack_gray(const uint8_t *src, uint64_t stride, int32_t width, int32_t height, uint8_t *dst);
