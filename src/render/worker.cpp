// The background worker: renders each announced frame into a ring of TIFF
// files, paced to a maximum rate.  It holds async_mutex except while it talks
// to libmpv, renders, encodes and writes, so the Lisp functions and the
// update callback never wait behind a frame.
#include "render/worker.h"

#include <cstring>

#include "mpv/api.h"
#include "render/encode.h"
#include "render/file_writer.h"
#include "render/render.h"

namespace {

constexpr int64_t k_ns_per_s = 1000000000;

int64_t vopa_mpv_clock_ns(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * k_ns_per_s + now.tv_nsec;
}

// One frame's worth of work, copied out under the mutex.  A forced job
// renders even when libmpv reports no new frame.
struct vopa_mpv_job {
  int slot;
  int32_t width;
  int32_t height;
  bool forced;
};

// Mutex held: frees the buffers when asked to.  They are the worker's own
// while it runs, so no one else may be using them.  True when it did: the
// mutex was let go meanwhile, and a stop signalled then is seen only by
// looking again.
bool vopa_mpv_shed_buffers(vopa_mpv *player) {
  if (player->async_shed == 0)
    return false;
  player->async_shed = 0;
  pthread_mutex_unlock(&player->async_mutex);
  vopa_mpv_free_render_buffers(player);
  pthread_mutex_lock(&player->async_mutex);
  return true;
}

// Mutex held.  Returns false when the worker must stop, true when a frame
// is to be made.  Any signal wakes a pacing wait, but only a stop or a
// resize ends the pacing early: a frame announced meanwhile stays dirty and
// is made once the period is over.  *HELD tells whether a frame was held back.
bool vopa_mpv_await_work(vopa_mpv *player, bool *held) {
  *held = false;
  for (;;) {
    if (player->async_stop != 0)
      return false;
    if (vopa_mpv_shed_buffers(player))
      continue;
    vopa_mpv_pace pace =
        vopa_mpv_pace_decide(player->async_dirty, player->async_resized, player->async_period_ns,
                             player->async_last_render_ns, vopa_mpv_clock_ns(CLOCK_MONOTONIC));
    if (pace.action == VOPA_MPV_PACE_RENDER)
      return true;
    if (pace.action == VOPA_MPV_PACE_IDLE) {
      pthread_cond_wait(&player->async_cond, &player->async_mutex);
      continue;
    }
    *held = true;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    timespec deadline = vopa_mpv_deadline_after(now, pace.wait_ns);
    pthread_cond_timedwait(&player->async_cond, &player->async_mutex, &deadline);
  }
}

// Mutex held: takes the request and picks a slot nobody may be reading.
// A resize redraws a paused video.  So does a frame held back by the pace:
// libmpv stops waiting for a render after a while and keeps the frame as
// its current picture, which it then no longer reports as new.
vopa_mpv_job vopa_mpv_claim_job(vopa_mpv *player, bool held) {
  vopa_mpv_job job;
  job.forced = player->async_resized != 0 || held;
  player->async_dirty = 0;
  player->async_resized = 0;
  job.slot = vopa_mpv_choose_slot(player->async_next_slot, player->async_shown_slot,
                                  player->async_prev_shown_slot, player->async_ready_slot);
  player->async_next_slot = (job.slot + 1) % VOPA_MPV_RING_SLOTS;
  job.width = player->async_width;
  job.height = player->async_height;
  return job;
}

// Mutex released.  Renders, encodes and writes the job's file; true when the
// whole file is on disk.  *START gets the time the render began, *LEN the
// file's length.
bool vopa_mpv_make_file(vopa_mpv *player, const vopa_mpv_job &job, int64_t *start, uint64_t *len) {
  *start = vopa_mpv_clock_ns(CLOCK_MONOTONIC);
  char name[VOPA_MPV_RING_NAME_SIZE];
  vopa_mpv_ring_name(player, job.slot, name);
  uint64_t stride = 0;
  return vopa_mpv_render_sw(player, job.width, job.height, &stride) &&
         vopa_mpv_pack_rgb24_tiff(player, player->frame_buf, stride, job.width, job.height, len) &&
         vopa_mpv_write_ring_file(name, player->out_buf, *len);
}

// Mutex released.
bool vopa_mpv_run_job(vopa_mpv *player, const vopa_mpv_job &job, int64_t *start, uint64_t *len) {
  uint64_t update = g_mpv.mpv_render_context_update(player->render_ctx);
  if ((update & MPV_RENDER_UPDATE_FRAME) == 0 && !job.forced)
    return false;
  return vopa_mpv_make_file(player, job, start, len);
}

// Mutex held: announces the finished file to take.
void vopa_mpv_publish(vopa_mpv *player, const vopa_mpv_job &job, int64_t start, uint64_t len) {
  player->async_ready_slot = job.slot;
  player->async_ready_width = job.width;
  player->async_ready_height = job.height;
  player->async_ready_len = len;
  player->async_frame_seq += 1;
  player->async_last_render_ns = start;
}

// Before the first frame comes, the buffers for a file of the first size
// are made and their pages touched: the first picture, which waits for
// libmpv's scaler to set itself up, need not wait for the kernel too.
// Not once a new size is asked for: its render makes them.
void vopa_mpv_prepare_buffers(vopa_mpv *player) {
  pthread_mutex_lock(&player->async_mutex);
  bool resized = player->async_resized != 0;
  uint64_t width = static_cast<uint64_t>(player->async_width);
  uint64_t height = static_cast<uint64_t>(player->async_height);
  pthread_mutex_unlock(&player->async_mutex);
  if (resized)
    return;
  uint64_t frame = vopa_mpv_frame_stride(static_cast<int32_t>(width)) * height;
  if (vopa_mpv_frame_reserve(player, frame))
    std::memset(player->frame_buf, 0, frame);
  uint64_t out = VOPA_MPV_TIFF_HEADER_SIZE + width * height * 3;
  if (vopa_mpv_out_reserve(player, out))
    std::memset(player->out_buf, 0, out);
}

}  // namespace

int vopa_mpv_choose_slot(int next, int shown, int prev_shown, int ready) {
  int slot = next;
  for (int tries = 0; tries < VOPA_MPV_RING_SLOTS; tries++) {
    if (slot != shown && slot != prev_shown && slot != ready)
      return slot;
    slot = (slot + 1) % VOPA_MPV_RING_SLOTS;
  }
  // Unreachable: at most three of the twelve slots are excluded.
  return slot;
}

vopa_mpv_pace vopa_mpv_pace_decide(int32_t dirty, int32_t resized, int64_t period_ns,
                                   int64_t last_render_ns, int64_t now_ns) {
  if (dirty == 0 && resized == 0)
    return {VOPA_MPV_PACE_IDLE, 0};
  if (resized != 0 || period_ns <= 0 || last_render_ns <= 0)
    return {VOPA_MPV_PACE_RENDER, 0};
  int64_t remaining = last_render_ns + period_ns - now_ns;
  if (remaining <= VOPA_MPV_PACE_SLACK_NS)
    return {VOPA_MPV_PACE_RENDER, 0};
  return {VOPA_MPV_PACE_WAIT, remaining < VOPA_MPV_PACE_MAX_WAIT_NS ? remaining : VOPA_MPV_PACE_MAX_WAIT_NS};
}

timespec vopa_mpv_deadline_after(timespec now, int64_t wait_ns) {
  timespec deadline;
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(wait_ns / k_ns_per_s);
  deadline.tv_nsec = now.tv_nsec + static_cast<long>(wait_ns % k_ns_per_s);
  if (deadline.tv_nsec >= k_ns_per_s) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= k_ns_per_s;
  }
  return deadline;
}

void *vopa_mpv_render_worker(void *data) {
  vopa_mpv *player = static_cast<vopa_mpv *>(data);
  vopa_mpv_prepare_buffers(player);
  pthread_mutex_lock(&player->async_mutex);
  bool held = false;
  while (vopa_mpv_await_work(player, &held)) {
    vopa_mpv_job job = vopa_mpv_claim_job(player, held);
    pthread_mutex_unlock(&player->async_mutex);
    int64_t start = 0;
    uint64_t len = 0;
    bool made = vopa_mpv_run_job(player, job, &start, &len);
    pthread_mutex_lock(&player->async_mutex);
    if (made)
      vopa_mpv_publish(player, job, start, len);
  }
  pthread_mutex_unlock(&player->async_mutex);
  return nullptr;
}
