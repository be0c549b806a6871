// Rendering the current frame into the player's RGB0 frame buffer.
#pragma once
#include <cstdint>

#include "module/player.h"

// Largest picture side a render may ask for.
constexpr int32_t VOPA_MPV_MAX_SIDE = 8192;

// Whether WIDTH and HEIGHT both lie in 1..MAX_SIDE.
bool vopa_mpv_size_ok(int32_t width, int32_t height, int32_t max_side);

// Row stride for WIDTH pixels: width * 4 rounded up to a multiple of 64.
uint64_t vopa_mpv_frame_stride(int32_t width);

// Makes the frame buffer hold at least BYTES (64-byte aligned, grow only).
// On failure the previous buffer and capacity stay.
bool vopa_mpv_frame_reserve(vopa_mpv *player, uint64_t bytes);

// Frees the frame buffer and the output buffer; the next render or
// encode makes them again.
void vopa_mpv_free_render_buffers(vopa_mpv *player);

// Draws libmpv's current frame at WIDTH x HEIGHT (both >= 1) into frame_buf.
// The caller must be the render context's only user for the duration.
// On success stores the row stride in *OUT_STRIDE.
bool vopa_mpv_render_sw(vopa_mpv *player, int32_t width, int32_t height, uint64_t *out_stride);
