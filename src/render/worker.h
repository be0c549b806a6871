// The background renderer's worker thread and the pure decisions it makes:
// which ring slot to write next, and whether to render now, wait or idle.
#pragma once
#include <time.h>

#include <cstdint>

#include "render/async.h"

// The slot to write next: the first of NEXT, NEXT + 1, ... (mod the ring
// size) that is none of SHOWN, PREV_SHOWN and READY (-1 stands for none).
int vopa_mpv_choose_slot(int next, int shown, int prev_shown, int ready);

enum vopa_mpv_pace_action {
  VOPA_MPV_PACE_IDLE,    // nothing to do: wait for a signal
  VOPA_MPV_PACE_WAIT,    // work is due, but not yet: wait wait_ns at most
  VOPA_MPV_PACE_RENDER,  // render now
};

struct vopa_mpv_pace {
  vopa_mpv_pace_action action;
  int64_t wait_ns;
};

// Below this much remaining time a wait is not worth making.
constexpr int64_t VOPA_MPV_PACE_SLACK_NS = 1000000;
// No single wait lasts longer, so the worker re-reads the clock often.
constexpr int64_t VOPA_MPV_PACE_MAX_WAIT_NS = 100000000;

// What the worker does next, from its flags and CLOCK_MONOTONIC times in
// nanoseconds.  A resize renders at once; a new frame waits until PERIOD_NS
// after the start of the last completed render (LAST_RENDER_NS, 0 for none).
vopa_mpv_pace vopa_mpv_pace_decide(int32_t dirty, int32_t resized, int64_t period_ns,
                                   int64_t last_render_ns, int64_t now_ns);

// NOW plus WAIT_NS, the nanoseconds kept below one second.
timespec vopa_mpv_deadline_after(timespec now, int64_t wait_ns);

// The worker's entry point for pthread_create; the argument is the record.
void *vopa_mpv_render_worker(void *player);
