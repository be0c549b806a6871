#include "module/player.h"

#include "gpu/gpu.h"
#include "module/alloc.h"
#include "module/lisp.h"
#include "module/reaper.h"
#include "mpv/api.h"
#include "render/async.h"

vopa_mpv *vopa_mpv_record_new(void) {
  void *block = vopa_mpv_calloc(1, sizeof(vopa_mpv));
  if (block == nullptr)
    return nullptr;
  // Start the record's lifetime in the zeroed block; all-zero bytes are
  // every field's starting value, the atomics' included.
  return new (block) vopa_mpv{};
}

vopa_mpv *vopa_mpv_record_for(mpv_handle *mpv) {
  if (mpv == nullptr)
    return nullptr;
  vopa_mpv *player = vopa_mpv_record_new();
  if (player == nullptr) {
    g_mpv.mpv_terminate_destroy(mpv);
    return nullptr;
  }
  player->mpv = mpv;
  vopa_mpv_instance_opened();
  return player;
}

void vopa_mpv_discard(vopa_mpv *player) {
  vopa_mpv_teardown(player);
  vopa_mpv_free(player);
}

emacs_value vopa_mpv_hand_to_lisp(emacs_env *env, vopa_mpv *player) {
  emacs_value handle = vopa_mpv_make_user_ptr(env, vopa_mpv_finalize, player);
  // No handle means an error is pending (a badly typed option, say): the
  // player would never reach Lisp, so it must not outlive this call.
  if (handle == nullptr) {
    vopa_mpv_discard(player);
    return vopa_mpv_nil(env);
  }
  return handle;
}

// Frees in an order libmpv relies on: no callback may run once the record
// starts going away, and the worker is done before its render context goes.
// What libmpv may take long to end goes to the reaper, and the record keeps
// no pointer to it: every later call finds the player dead, and the record
// may be freed at once.  The ring's files are gone and the overlay is off
// the screen when this returns.
void vopa_mpv_teardown(vopa_mpv *player) {
  player->closed = 1;
  if (player->calls > 0 || player->released != 0)
    return;
  player->released = 1;
  if (player->render_ctx != nullptr)
    g_mpv.mpv_render_context_set_update_callback(player->render_ctx, nullptr, nullptr);
  if (player->async_running.exchange(0, std::memory_order_acq_rel) != 0)
    vopa_mpv_async_stop(player);
  vopa_mpv_gpu_withdraw(player->gpu);
  vopa_mpv_free(player->frame_buf);
  player->frame_buf = nullptr;
  player->frame_cap = 0;
  vopa_mpv_free(player->out_buf);
  player->out_buf = nullptr;
  player->out_cap = 0;
  vopa_mpv_free(player->cells_buf);
  player->cells_buf = nullptr;
  player->cells_cap = 0;
  player->cells_width = 0;
  vopa_mpv_gpu *gpu = player->gpu;
  mpv_render_context *render_ctx = player->render_ctx;
  mpv_handle *mpv = player->mpv;
  player->gpu = nullptr;
  player->render_ctx = nullptr;
  player->mpv = nullptr;
  vopa_mpv_reap(gpu, render_ctx, mpv);
}

void vopa_mpv_begin_call(vopa_mpv *player) { player->calls += 1; }

void vopa_mpv_end_call(vopa_mpv *player) {
  player->calls -= 1;
  if (player->calls == 0 && player->closed != 0)
    vopa_mpv_teardown(player);
}

void vopa_mpv_finalize(void *data) EMACS_NOEXCEPT {
  if (data == nullptr)
    return;
  vopa_mpv *player = static_cast<vopa_mpv *>(data);
  vopa_mpv_teardown(player);
  vopa_mpv_free(player);
}

// Runs on a libmpv thread: raises flags and wakes the worker, nothing more.
void vopa_mpv_on_render_update(void *data) {
  if (data == nullptr)
    return;
  vopa_mpv *player = static_cast<vopa_mpv *>(data);
  player->frame_ready.store(1, std::memory_order_release);
  if (player->async_running.load(std::memory_order_acquire) != 0) {
    pthread_mutex_lock(&player->async_mutex);
    player->async_dirty = 1;
    pthread_cond_signal(&player->async_cond);
    pthread_mutex_unlock(&player->async_mutex);
  }
}

vopa_mpv *vopa_mpv_from_handle(emacs_env *env, emacs_value value) {
  void *data = vopa_mpv_user_ptr(env, value);
  if (data == nullptr)
    return nullptr;
  // A user pointer made by another module is never taken for a player.
  if (vopa_mpv_user_finalizer(env, value) != vopa_mpv_finalize)
    return nullptr;
  return static_cast<vopa_mpv *>(data);
}

vopa_mpv *vopa_mpv_live(emacs_env *env, emacs_value value) {
  vopa_mpv *player = vopa_mpv_from_handle(env, value);
  if (player == nullptr || player->closed != 0 || player->mpv == nullptr)
    return nullptr;
  return player;
}

vopa_mpv *vopa_mpv_live_sw(emacs_env *env, emacs_value value) {
  vopa_mpv *player = vopa_mpv_live(env, value);
  if (player == nullptr || player->render_ctx == nullptr)
    return nullptr;
  return player;
}

vopa_mpv *vopa_mpv_live_sw_idle(emacs_env *env, emacs_value value) {
  vopa_mpv *player = vopa_mpv_live_sw(env, value);
  if (player == nullptr || player->async_running.load(std::memory_order_acquire) != 0)
    return nullptr;
  return player;
}

vopa_mpv *vopa_mpv_live_async(emacs_env *env, emacs_value value) {
  vopa_mpv *player = vopa_mpv_live(env, value);
  if (player == nullptr || player->async_running.load(std::memory_order_acquire) == 0)
    return nullptr;
  return player;
}

vopa_mpv *vopa_mpv_live_gpu(emacs_env *env, emacs_value value) {
  vopa_mpv *player = vopa_mpv_live(env, value);
  if (player == nullptr || player->gpu == nullptr)
    return nullptr;
  return player;
}
