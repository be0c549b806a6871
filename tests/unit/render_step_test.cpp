// The render step against real libmpv playing a generated source.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "module/alloc.h"
#include "module/player.h"
#include "mpv/api.h"
#include "render/render.h"

namespace {

// A software player as the module makes one, without Emacs.
struct live_player {
  // Stays null when libmpv cannot be loaded or initialized, so a test must check it before calling
  // load(), which dereferences it.
  vopa_mpv *player = nullptr;

  live_player() {
    if (!vopa_mpv_ensure_loaded(nullptr))
      return;
    mpv_handle *mpv = g_mpv.mpv_create();
    // Options go in before mpv_initialize; vo=libmpv sends the video to the render context made
    // below instead of a window.
    g_mpv.mpv_set_option_string(mpv, "vo", "libmpv");
    g_mpv.mpv_set_option_string(mpv, "ao", "null");
    g_mpv.mpv_set_option_string(mpv, "terminal", "no");
    g_mpv.mpv_set_option_string(mpv, "config", "no");
    g_mpv.mpv_set_option_string(mpv, "keep-open", "yes");
    // Pausing holds playback on the first frame, so later renders need not race the clock.
    g_mpv.mpv_set_option_string(mpv, "pause", "yes");
    if (g_mpv.mpv_initialize(mpv) < 0) {
      // No record owns the handle yet, so the destructor could not reach it.
      g_mpv.mpv_terminate_destroy(mpv);
      return;
    }
    // The record comes before the context because it stores render_ctx and is the update
    // callback's argument.
    player = vopa_mpv_record_for(mpv);
    char api[] = MPV_RENDER_API_TYPE_SW;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api}, {MPV_RENDER_PARAM_INVALID, nullptr}};
    g_mpv.mpv_render_context_create(&player->render_ctx, mpv, params);
    g_mpv.mpv_render_context_set_update_callback(player->render_ctx, vopa_mpv_on_render_update, player);
  }
  ~live_player() { vopa_mpv_finalize(player); }

  // Loads SOURCE and waits until libmpv has its first frame.
  bool load(const char *source) {
    const char *cmd[] = {"loadfile", source, nullptr};
    if (g_mpv.mpv_command(player->mpv, cmd) < 0)
      return false;
    // loadfile returns before the source is opened, so a source that fails later shows up as this
    // timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // The flag is cleared before the update call, so a notice arriving during that call survives
      // for the next round. Updates without the FRAME bit keep the loop waiting.
      if (player->frame_ready.exchange(0) != 0 &&
          (g_mpv.mpv_render_context_update(player->render_ctx) & MPV_RENDER_UPDATE_FRAME) != 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST(RenderStep, RealFramesGrowTheBufferOnlyWhenNeeded) {
  live_player p;
  ASSERT_NE(p.player, nullptr);
  ASSERT_TRUE(p.load("av://lavfi:testsrc=size=64x48:rate=30,format=rgb24"));
  vopa_mpv *player = p.player;
  struct row {
    int32_t width, height;
    // Stride is width * 4 rounded up to 64: 17 gives 68, then 128, and 5 rows make cap 640. Cap
    // keeps the largest size so far, so row order matters.
    uint64_t stride, cap;
  };
  // Smaller sizes after a larger one reuse its block.
  for (row r : {row{17, 5, 128, 640}, row{64, 48, 256, 256 * 48}, row{1, 1, 64, 256 * 48}, row{16, 16, 64, 256 * 48}}) {
    uint64_t stride = 0;
    ASSERT_TRUE(vopa_mpv_render_sw(player, r.width, r.height, &stride)) << r.width;
    EXPECT_EQ(stride, r.stride);
    EXPECT_EQ(player->frame_cap, r.cap);
  }
  // testsrc's colour bars reach our rows.
  uint64_t stride = 0;
  // The loop above left a 16x16 picture in the buffer.
  ASSERT_TRUE(vopa_mpv_render_sw(player, 64, 48, &stride));
  int lit = 0;
  // At width 64 the stride of 256 has no padding, so this visits exactly 3072 pixels; the fourth
  // byte is ignored.
  for (uint64_t i = 0; i < stride * 48; i += 4)
    lit += player->frame_buf[i] | player->frame_buf[i + 1] | player->frame_buf[i + 2] ? 1 : 0;
  EXPECT_GT(lit, 64 * 48 / 4);

#ifdef VOPA_TEST_HOOKS
  uint8_t *block = player->frame_buf;
  uint64_t cap = player->frame_cap;
  // No real stride is 7, so the value shows whether a failed call wrote to it.
  stride = 7;
  vopa_mpv_alloc_fail_after(1);
  // Needs 2560 * 480 bytes, far above the 12288 held, which forces an allocation.
  EXPECT_FALSE(vopa_mpv_render_sw(player, 640, 480, &stride));
  vopa_mpv_alloc_fail_after(0);
  EXPECT_EQ(stride, 7u);
  EXPECT_EQ(player->frame_buf, block);
  EXPECT_EQ(player->frame_cap, cap);
#endif
  // Fits the block already held, so it must work even after the failed growth.
  EXPECT_TRUE(vopa_mpv_render_sw(player, 64, 48, &stride));
}

}  // namespace
