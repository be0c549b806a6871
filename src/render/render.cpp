/*
 * Draws libmpv's current frame in software into a buffer that the player keeps between calls. A
 * render pads the row stride, grows frame_buf to stride times height if needed, then passes both
 * to libmpv. It does not check the size itself, so the bounds must hold before the call.
 */
#include "render/render.h"

#include "module/alloc.h"
#include "mpv/api.h"

bool vopa_mpv_size_ok(int32_t width, int32_t height, int32_t max_side) {
  return width >= 1 && width <= max_side && height >= 1 && height <= max_side;
}

uint64_t vopa_mpv_frame_stride(int32_t width) {
  // Widening before the multiply keeps it out of 32-bit arithmetic. Width 100 gives 400 + 63 =
  // 463, masked down to 448; width 16 stays at 64.
  return (static_cast<uint64_t>(width) * 4 + 63) & ~uint64_t{63};
}

bool vopa_mpv_frame_reserve(vopa_mpv *player, uint64_t bytes) {
  if (player->frame_cap >= bytes)
    return true;
  // Allocating before freeing keeps the old buffer usable on failure; its pixels are not copied
  // over.
  void *block = vopa_mpv_aligned_alloc(bytes);
  if (block == nullptr)
    return false;
  vopa_mpv_free(player->frame_buf);
  player->frame_buf = static_cast<uint8_t *>(block);
  player->frame_cap = bytes;
  return true;
}

void vopa_mpv_free_render_buffers(vopa_mpv *player) {
  vopa_mpv_free(player->frame_buf);
  player->frame_buf = nullptr;
  // A stale capacity would make the next reserve succeed with a null buffer.
  player->frame_cap = 0;
  vopa_mpv_free(player->out_buf);
  player->out_buf = nullptr;
  player->out_cap = 0;
}

bool vopa_mpv_render_sw(vopa_mpv *player, int32_t width, int32_t height, uint64_t *out_stride) {
  uint64_t stride = vopa_mpv_frame_stride(width);
  if (!vopa_mpv_frame_reserve(player, stride * static_cast<uint64_t>(height)))
    return false;
  int size[2] = {width, height};
  char format[] = "rgb0";
  size_t row_bytes = stride;
  int block_for_target = 0;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_SW_SIZE, size},
      {MPV_RENDER_PARAM_SW_FORMAT, format},
      {MPV_RENDER_PARAM_SW_STRIDE, &row_bytes},
      {MPV_RENDER_PARAM_SW_POINTER, player->frame_buf},
      // Draw what libmpv holds now; never sleep until its presentation time.
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block_for_target},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (g_mpv.mpv_render_context_render(player->render_ctx, params) < 0)
    return false;
  // Reached only after a successful draw.
  g_mpv.mpv_render_context_report_swap(player->render_ctx);
  *out_stride = stride;
  return true;
}
