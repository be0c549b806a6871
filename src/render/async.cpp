// The background renderer on the record.  These only exchange a few
// integers under async_mutex; all the work happens on the worker.
#include "render/async.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "render/worker.h"

namespace {

constexpr int32_t k_max_fps = 120;
constexpr int64_t k_ns_per_s = 1000000000;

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
  player->async_shed = 0;
  player->async_width = width;
  player->async_height = height;
  player->async_next_slot = 0;
  player->async_ready_slot = -1;
  player->async_ready_width = 0;
  player->async_ready_height = 0;
  player->async_ready_len = 0;
  player->async_frame_seq = 0;
  player->async_taken_seq = 0;
  player->async_shown_slot = -1;
  player->async_prev_shown_slot = -1;
  player->async_last_render_ns = 0;
  player->async_period_ns = vopa_mpv_period_ns(fps);
}

// The worker starts with every asynchronous signal blocked, so that Emacs's
// handlers keep running on Emacs's thread and the worker's writes are not
// cut short.  The synchronous ones stay open: blocked, Linux would turn a
// crash on the worker into a kill that skips Emacs's fatal-signal handler.
bool vopa_mpv_spawn_worker(vopa_mpv *player) {
  sigset_t async_only;
  sigset_t old;
  sigfillset(&async_only);
  for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
    sigdelset(&async_only, sync);
  pthread_sigmask(SIG_SETMASK, &async_only, &old);
  int made = pthread_create(&player->async_thread, nullptr, vopa_mpv_render_worker, player);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return made == 0;
}

}  // namespace

void vopa_mpv_ring_name(const vopa_mpv *player, int slot, char *name) {
  std::snprintf(name, VOPA_MPV_RING_NAME_SIZE, "%s-%d.tif", player->async_prefix, slot);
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

void vopa_mpv_async_resize(vopa_mpv *player, int32_t width, int32_t height) {
  // Flagged even when the size is unchanged: every resize makes one file.
  pthread_mutex_lock(&player->async_mutex);
  player->async_width = width;
  player->async_height = height;
  player->async_resized = 1;
  pthread_cond_signal(&player->async_cond);
  pthread_mutex_unlock(&player->async_mutex);
}

void vopa_mpv_async_set_pace(vopa_mpv *player, int32_t fps) {
  pthread_mutex_lock(&player->async_mutex);
  player->async_period_ns = vopa_mpv_period_ns(fps);
  pthread_cond_signal(&player->async_cond);
  pthread_mutex_unlock(&player->async_mutex);
}

void vopa_mpv_async_shed(vopa_mpv *player) {
  pthread_mutex_lock(&player->async_mutex);
  player->async_shed = 1;
  pthread_cond_signal(&player->async_cond);
  pthread_mutex_unlock(&player->async_mutex);
}

bool vopa_mpv_async_take(vopa_mpv *player, vopa_mpv_take *take) {
  pthread_mutex_lock(&player->async_mutex);
  int ready = player->async_ready_slot;
  uint64_t done = player->async_frame_seq;
  bool fresh = ready >= 0 && done > player->async_taken_seq;
  if (fresh) {
    player->async_taken_seq = done;
    // The worker keeps its hands off the two slots handed out last.
    if (ready != player->async_shown_slot) {
      player->async_prev_shown_slot = player->async_shown_slot;
      player->async_shown_slot = ready;
    }
    *take = {ready, done, player->async_ready_width, player->async_ready_height,
             player->async_ready_len};
  }
  pthread_mutex_unlock(&player->async_mutex);
  return fresh;
}

void vopa_mpv_async_stop(vopa_mpv *player) {
  pthread_mutex_lock(&player->async_mutex);
  player->async_stop = 1;
  pthread_cond_signal(&player->async_cond);
  pthread_mutex_unlock(&player->async_mutex);
  pthread_join(player->async_thread, nullptr);
  vopa_mpv_sync_destroy(player);
  // Every name, whether or not the worker ever wrote it.
  char name[VOPA_MPV_RING_NAME_SIZE];
  for (int slot = 0; slot < VOPA_MPV_RING_SLOTS; slot++) {
    vopa_mpv_ring_name(player, slot, name);
    unlink(name);
  }
}
