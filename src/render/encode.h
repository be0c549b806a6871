// Encoding a picture of 4-byte pixels (R, G, B, ignored) into the player's
// output buffer.
#pragma once
#include <cstdint>

#include "module/player.h"

constexpr uint64_t VOPA_MPV_TIFF_HEADER_SIZE = 128;

// Makes the output buffer hold at least BYTES (grow only).
bool vopa_mpv_out_reserve(vopa_mpv *player, uint64_t bytes);

// Each encoder leaves its T bytes at the start of out_buf and stores T in
// *OUT_LEN; on failure the output buffer is unchanged.
bool vopa_mpv_pack_rgb24_tiff(vopa_mpv *player, const uint8_t *src, uint64_t stride, int32_t width,
                              int32_t height, uint64_t *out_len);
bool vopa_mpv_pack_ppm(vopa_mpv *player, const uint8_t *src, uint64_t stride, int32_t width,
                       int32_t height, uint64_t *out_len);
bool vopa_mpv_pack_raw_rgb(vopa_mpv *player, const uint8_t *src, uint64_t stride, int32_t width,
                           int32_t height, uint64_t *out_len);
bool vopa_mpv_pack_raw_gray(vopa_mpv *player, const uint8_t *src, uint64_t stride, int32_t width,
                            int32_t height, uint64_t *out_len);
