// The background renderer's Lisp functions: start the worker, change its
// size, take the newest finished ring file.  They only exchange a few
// integers under async_mutex; all the work happens on the worker.
#include <signal.h>

#include <cstring>

#include "module/alloc.h"
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"
#include "render/worker.h"

namespace {

constexpr int32_t k_max_size = 8192;
constexpr int32_t k_max_fps = 120;
constexpr int64_t k_ns_per_s = 1000000000;

bool vopa_mpv_size_ok(int32_t width, int32_t height) {
  return width >= 1 && width <= k_max_size && height >= 1 && height <= k_max_size;
}

// FPS outside 1..120 means unpaced.
int64_t vopa_mpv_period_ns(int32_t fps) {
  if (fps < 1 || fps > k_max_fps)
    return 0;
  return k_ns_per_s / fps;
}

// Creates the mutex and condition variable; on failure neither exists.
bool vopa_mpv_sync_init(vopa_mpv *player) {
  if (pthread_mutex_init(&player->async_mutex, nullptr) != 0)
    return false;
  if (pthread_cond_init(&player->async_cond, nullptr) != 0) {
    pthread_mutex_destroy(&player->async_mutex);
    return false;
  }
  return true;
}

void vopa_mpv_sync_destroy(vopa_mpv *player) {
  pthread_cond_destroy(&player->async_cond);
  pthread_mutex_destroy(&player->async_mutex);
}

// Every field the worker reads, set before the worker exists.  A frame
// announced before now counts as the first request.
void vopa_mpv_async_reset(vopa_mpv *player, const char *prefix, int32_t width, int32_t height,
                          int32_t fps) {
  std::memcpy(player->async_prefix, prefix, std::strlen(prefix) + 1);
  player->async_dirty = player->frame_ready.exchange(0, std::memory_order_acq_rel) != 0 ? 1 : 0;
  player->async_stop = 0;
  player->async_resized = 0;
  player->async_width = width;
  player->async_height = height;
  player->async_next_slot = 0;
  player->async_ready_slot = -1;
  player->async_frame_seq = 0;
  player->async_taken_seq = 0;
  player->async_shown_slot = -1;
  player->async_prev_shown_slot = -1;
  player->async_last_render_ns = 0;
  player->async_period_ns = vopa_mpv_period_ns(fps);
}

// The worker starts with every signal blocked, so that Emacs's handlers
// keep running on Emacs's thread and the worker's writes are not cut short.
bool vopa_mpv_spawn_worker(vopa_mpv *player) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int made = pthread_create(&player->async_thread, nullptr, vopa_mpv_render_worker, player);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return made == 0;
}

// The thread is made before async_running is published, so a failed
// creation never destroys a mutex that the update callback, having seen
// async_running set, may be about to lock.
bool vopa_mpv_async_launch(vopa_mpv *player, const char *prefix, int32_t width, int32_t height,
                           int32_t fps) {
  if (!vopa_mpv_sync_init(player))
    return false;
  vopa_mpv_async_reset(player, prefix, width, height, fps);
  if (!vopa_mpv_spawn_worker(player)) {
    vopa_mpv_sync_destroy(player);
    return false;
  }
  player->async_running.store(1, std::memory_order_release);
  return true;
}

}  // namespace

emacs_value f_async_start(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_sw(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  // A running worker keeps its prefix, size and pace.
  if (player->async_running.load(std::memory_order_acquire) != 0)
    return vopa_mpv_t(env);
  char *prefix = vopa_mpv_copy_string(env, args[1]);
  int32_t width = vopa_mpv_read_int32(env, args[2]);
  int32_t height = vopa_mpv_read_int32(env, args[3]);
  int32_t fps = vopa_mpv_has_arg(env, nargs, args, 4) ? vopa_mpv_read_int32(env, args[4]) : 0;
  bool started = prefix != nullptr && std::strlen(prefix) <= VOPA_MPV_PREFIX_MAX &&
                 vopa_mpv_size_ok(width, height) &&
                 vopa_mpv_async_launch(player, prefix, width, height, fps);
  vopa_mpv_free(prefix);
  return vopa_mpv_bool(env, started);
}

emacs_value f_async_resize(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_async(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  int32_t width = vopa_mpv_read_int32(env, args[1]);
  int32_t height = vopa_mpv_read_int32(env, args[2]);
  if (!vopa_mpv_size_ok(width, height))
    return vopa_mpv_nil(env);
  // Flagged even when the size is unchanged: every resize makes one file.
  pthread_mutex_lock(&player->async_mutex);
  player->async_width = width;
  player->async_height = height;
  player->async_resized = 1;
  pthread_cond_signal(&player->async_cond);
  pthread_mutex_unlock(&player->async_mutex);
  return vopa_mpv_t(env);
}

emacs_value f_async_take(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_async(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  pthread_mutex_lock(&player->async_mutex);
  int slot = player->async_ready_slot;
  uint64_t seq = player->async_frame_seq;
  if (slot < 0 || seq <= player->async_taken_seq) {
    pthread_mutex_unlock(&player->async_mutex);
    return vopa_mpv_nil(env);
  }
  player->async_taken_seq = seq;
  // The worker keeps its hands off the two slots handed out last.
  if (slot != player->async_shown_slot) {
    player->async_prev_shown_slot = player->async_shown_slot;
    player->async_shown_slot = slot;
  }
  pthread_mutex_unlock(&player->async_mutex);
  char name[VOPA_MPV_RING_NAME_SIZE];
  vopa_mpv_ring_name(player, slot, name);
  return vopa_mpv_call(env, "list",
                       {vopa_mpv_make_int(env, slot), vopa_mpv_make_text(env, name),
                        vopa_mpv_make_int(env, static_cast<int64_t>(seq))});
}
