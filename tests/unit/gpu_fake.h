// A scripted platform and libmpv render API for the overlay's logic: each
// test sets what the operations answer, runs the logic on the real task
// thread, and reads back what was called, in order, and what is still held.
#pragma once
#include <mpv/render.h>
#include <mpv/render_gl.h>

#include <functional>
#include <string>
#include <vector>

#include "gpu/gpu_record.h"
#include "gpu/placement.h"
#include "gpu/platform.h"
#include "mpv/api.h"

struct gpu_fake_script {
  bool primary_config = true;
  bool fallback_config = true;
  bool context = true;
  bool make_current = true;
  bool view = true;
  bool layer = true;
  bool target_complete = true;
  int create_rc = 0;
  int render_rc = 0;
  uint64_t update_flags = MPV_RENDER_UPDATE_FRAME;
  double width = 0, height = 0, scale = 1;
  int framebuffer = 7;
  // Runs inside mpv_render_context_update, on the task thread.
  std::function<void()> during_update;
  // The placement finds one Emacs window (an 800x600 text area at 0 0).
  bool window = true;
};

// One mpv_render_context_render call as the logic described it.
struct gpu_fake_render {
  bool skip = false;
  bool has_fbo = false;
  mpv_opengl_fbo fbo = {0, 0, 0, 0};
  int flip_y = -1;
  int block = -1;
};

struct gpu_fake_state {
  gpu_fake_script script;
  std::vector<std::string> calls;
  std::vector<gpu_fake_render> renders;
  int configs = 0, contexts = 0, views = 0, layers = 0, targets = 0, render_contexts = 0;
  int swaps = 0, presents = 0, reads = 0;
  void *current = nullptr;
  // Set up by the operations that need the driver, given back by release_display.
  bool display = false;
  bool render_freed_with_current = false;
  mpv_render_update_fn callback = nullptr;
  void *callback_ctx = nullptr;
  // The record under test, once made; renders and the free check that its
  // context lock is held.
  vopa_mpv_gpu *gpu = nullptr;
  bool lock_held_always = true;
  // The view as the placement left it.
  bool view_hidden = true;
  uint64_t superview = 0;
};

extern gpu_fake_state g_fake;
extern vopa_mpv_api g_fake_api;
extern const vopa_mpv_gpu_platform g_fake_platform;
// The placement's view operations over the fake view; each change is logged
// ("frame X Y W H", "hide", "unhide", "reattach").
extern const vopa_mpv_gpu_view_ops g_fake_view_ops;

// Resets the state, installs the fake platform and view operations and
// gives a script.
void gpu_fake_reset(const gpu_fake_script &script = gpu_fake_script{});
// vopa_mpv_gpu_create with the fake libmpv; remembers the record.
vopa_mpv_gpu *gpu_fake_create(void);
// Waits until every task queued so far has run.
void gpu_fake_settle(void);
// Runs FN on the task thread and waits.
void gpu_fake_on_task_thread(const std::function<void()> &fn);
// Index of CALL in the log, or -1.
int gpu_fake_index(const std::string &call);
