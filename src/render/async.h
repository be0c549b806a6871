// The background renderer on the record: start its worker, change its size,
// take its newest file.  The Lisp functions are thin wrappers over these.
#pragma once
#include <cstdint>

#include "module/player.h"

// Ring slots of the background renderer and the sizes of its names.
constexpr int VOPA_MPV_RING_SLOTS = 12;
constexpr int VOPA_MPV_PREFIX_MAX = 495;
constexpr int VOPA_MPV_RING_NAME_SIZE = 560;

// Formats ring slot N's file name into NAME (VOPA_MPV_RING_NAME_SIZE bytes).
void vopa_mpv_ring_name(const vopa_mpv *player, int slot, char *name);

// Starts the worker for a software player whose worker is not running.
// PREFIX (at most VOPA_MPV_PREFIX_MAX bytes) names the ring files; WIDTH and
// HEIGHT are the first render size; FPS in 1..120 caps the rate, any other
// value leaves it unpaced.  On failure nothing is left initialised.
bool vopa_mpv_async_launch(vopa_mpv *player, const char *prefix, int32_t width, int32_t height,
                           int32_t fps);

// Running worker: asks for one render at WIDTH x HEIGHT, new or not.
void vopa_mpv_async_resize(vopa_mpv *player, int32_t width, int32_t height);

// Running worker: caps its rate at FPS from now on (as at launch: any value
// outside 1..120 leaves it unpaced).  The rate is often known only once the
// worker is running.
void vopa_mpv_async_set_pace(vopa_mpv *player, int32_t fps);

// Running worker: frees its frame and file buffers once it is idle; a
// later render makes them again.  For a file that gives no picture (sound
// only, or one that failed to open), whose first picture they were made for.
void vopa_mpv_async_shed(vopa_mpv *player);

// What a take hands out: a finished slot, its sequence number, the size it
// was rendered at (a resize reaches only the files begun after it) and the
// length its file was written with.
struct vopa_mpv_take {
  int slot;
  uint64_t seq;
  int32_t width;
  int32_t height;
  uint64_t len;
};

// Running worker: the newest finished slot, if it is newer than the last
// one taken.  The slot is then protected from being overwritten until two
// more slots have been taken.
bool vopa_mpv_async_take(vopa_mpv *player, vopa_mpv_take *take);

// Teardown of a player whose worker was running: stops and joins it,
// destroys its mutex and condition variable, and unlinks all 12 ring names.
void vopa_mpv_async_stop(vopa_mpv *player);
