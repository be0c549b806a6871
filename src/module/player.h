// The per-player record behind each player handle, and the live-player test
// that every per-player Lisp function starts with.
#pragma once
#include <emacs-module.h>
#include <mpv/client.h>
#include <mpv/render.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

struct vopa_mpv_gpu;

struct vopa_mpv {
  mpv_handle *mpv;
  mpv_render_context *render_ctx;
  vopa_mpv_gpu *gpu;
  std::atomic<int32_t> frame_ready;
  // closed: destroyed as far as Lisp code can tell.  calls: calls in
  // progress on this record (main thread only); while there are any, a
  // teardown only closes, and the last call to end releases.
  int32_t closed;
  int32_t calls;
  int32_t released;
  uint8_t *frame_buf;
  uint64_t frame_cap;
  uint8_t *out_buf;
  uint64_t out_cap;
  // Half-block frames in rgb24: the last one drawn, then room for the next,
  // which is compared with it.  cells_width is 0 when there is no last one.
  uint8_t *cells_buf;
  uint64_t cells_cap;
  int32_t cells_width;
  int32_t cells_height;
  // The line from which the frame in the second half of cells_buf is
  // still to be drawn (render-cells' ROWS), or 0 when none is.
  int32_t cells_next_row;
  // A render-cells call is running Lisp over cells_buf; another one,
  // made from that Lisp, would free or overwrite the frames it reads.
  int32_t cells_busy;
  // Background renderer; guarded by async_mutex from async_stop on, except
  // async_prefix, which is fixed before the worker exists.
  std::atomic<int32_t> async_running;
  pthread_t async_thread;
  pthread_mutex_t async_mutex;
  pthread_cond_t async_cond;
  int32_t async_stop;
  int32_t async_dirty;
  int32_t async_resized;
  int32_t async_shed;  // the worker is to free its frame and file buffers
  int32_t async_width;
  int32_t async_height;
  char async_prefix[512];
  int32_t async_next_slot;
  int32_t async_ready_slot;
  int32_t async_ready_width;  // the size that slot was rendered at
  int32_t async_ready_height;
  uint64_t async_ready_len;
  uint64_t async_frame_seq;
  uint64_t async_taken_seq;
  int32_t async_shown_slot;
  int32_t async_prev_shown_slot;
  int64_t async_period_ns;
  int64_t async_last_render_ns;
};

// A zero-filled record: every field starts at 0 or null.
vopa_mpv *vopa_mpv_record_new(void);
// A new record that owns MPV, or null (MPV null, or no memory: then MPV is
// destroyed).
vopa_mpv *vopa_mpv_record_for(mpv_handle *mpv);
// Frees a record that never reached Lisp.
void vopa_mpv_discard(vopa_mpv *player);
// The Lisp handle of a record just made, or nil with the record discarded
// (an error is pending: it would never reach Lisp).
emacs_value vopa_mpv_hand_to_lisp(emacs_env *env, vopa_mpv *player);
// Closes the player and releases what it holds, or, while a call on it is in
// progress, leaves the release to vopa_mpv_end_call.
void vopa_mpv_teardown(vopa_mpv *player);
void vopa_mpv_begin_call(vopa_mpv *player);
void vopa_mpv_end_call(vopa_mpv *player);
void vopa_mpv_finalize(void *player) EMACS_NOEXCEPT;
void vopa_mpv_on_render_update(void *player);

// The live-player test.  Each returns the record when VALUE is a live
// player of this module that meets the extra condition, else null.
// Any live player: not closed, with a libmpv instance.
vopa_mpv *vopa_mpv_live(emacs_env *env, emacs_value value);
// A software player (has a render context), background renderer or not.
vopa_mpv *vopa_mpv_live_sw(emacs_env *env, emacs_value value);
// A software player whose render context is free for the main thread.
vopa_mpv *vopa_mpv_live_sw_idle(emacs_env *env, emacs_value value);
// A player whose background renderer runs.
vopa_mpv *vopa_mpv_live_async(emacs_env *env, emacs_value value);
// A GPU player.
vopa_mpv *vopa_mpv_live_gpu(emacs_env *env, emacs_value value);
// The record behind a handle of this module, live or torn down, or null.
vopa_mpv *vopa_mpv_from_handle(emacs_env *env, emacs_value value);
