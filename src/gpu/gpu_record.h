// The GPU overlay record: one per GPU player, shared by the overlay's task
// thread and the libmpv thread that announces new frames.
#pragma once
#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "gpu/task_thread.h"
#include "mpv/api.h"

// The platform's window that carries the picture (defined by the platform).
struct vopa_mpv_gpu_host;
struct vopa_mpv_gpu_platform;
struct vopa_mpv_gpu_place_request;

struct vopa_mpv_gpu {
  vopa_mpv_api *api;
  mpv_handle *mpv;  // not owned: the player record owns it
  mpv_render_context *render_ctx;  // owned
  void *config;   // the platform's chosen framebuffer configuration, owned
  void *gl_ctx;   // the OpenGL context, owned
  vopa_mpv_gpu_host *view;  // the window the picture is drawn in, owned
  void *layer;    // the view's drawing surface, owned
  // The Emacs window the view was last parented to (an X window id), only
  // compared; 0 for none.
  uint64_t host_window;
  // Taken around every use of gl_ctx.
  pthread_mutex_t ctx_lock;
  std::atomic<int32_t> refs;
  std::atomic<int32_t> destroyed;
  std::atomic<int32_t> shown;
  std::atomic<int32_t> update_queued;
  std::atomic<int32_t> redraw_queued;
  std::atomic<int32_t> redraw_wanted;
  std::atomic<int32_t> place_queued;
  std::atomic<int32_t> withdraw_queued;
  // The newest placement asked for and not taken yet, its title with it in
  // one block; whoever takes the pointer out frees it.
  std::atomic<vopa_mpv_gpu_place_request *> place_pending;
  // 1 when the last placement run found no window for the picture.
  std::atomic<int32_t> place_failed;
  std::atomic<uint64_t> frames_drawn;
  double last_x, last_y, last_w, last_h;
  double last_scale;
  bool has_geometry;
  // Task thread only: a draw was asked for and has not run yet.
  bool needs_display;
  // The queue nodes of the one update task, the one redraw task, the one
  // placement task and the one withdrawal that may be pending.
  vopa_mpv_gpu_task update_task;
  vopa_mpv_gpu_task redraw_task;
  vopa_mpv_gpu_task place_task;
  vopa_mpv_gpu_task withdraw_task;
};

// A zero-filled record with its context lock made, or null.
vopa_mpv_gpu *vopa_mpv_gpu_record_new(void);
void vopa_mpv_gpu_record_free(vopa_mpv_gpu *gpu);
// Records allocated and not yet freed (tests).
int vopa_mpv_gpu_record_count(void);
// Drops one reference; whoever drops the last one frees the record.
void vopa_mpv_gpu_unref(vopa_mpv_gpu *gpu);
// Task thread: counts overlays made and not yet destroyed, and once none
// is left has the platform give back its display.
void vopa_mpv_gpu_overlay_made(void);
void vopa_mpv_gpu_overlay_gone(void);
void vopa_mpv_gpu_release_if_unused(const vopa_mpv_gpu_platform *platform);

// Task thread: the layer's draw, and asking for it.  A request marks the
// record; the draw runs once for any number of requests, at the next
// display pass (at once, from the places that ask).
void vopa_mpv_gpu_draw(vopa_mpv_gpu *gpu);
void vopa_mpv_gpu_request_display(vopa_mpv_gpu *gpu);
void vopa_mpv_gpu_display_pass(vopa_mpv_gpu *gpu);
// The update task posted by vopa_mpv_gpu_on_update, the redraw task
// posted by vopa_mpv_gpu_request_redraw, the placement task posted by
// vopa_mpv_gpu_configure and the withdrawal posted by vopa_mpv_gpu_withdraw.
void vopa_mpv_gpu_update_task(void *gpu);
void vopa_mpv_gpu_redraw_task(void *gpu);
void vopa_mpv_gpu_place_task(void *gpu);
void vopa_mpv_gpu_withdraw_task(void *gpu);
// Queues TASK for GPU unless QUEUED says it is queued already; the queued
// task holds a reference to the record.  No lock, no allocation.  false
// when GPU is destroyed or the task thread does not run.
bool vopa_mpv_gpu_post_once(vopa_mpv_gpu *gpu, std::atomic<int32_t> *queued, vopa_mpv_gpu_task *task);
// Frees the render context (with the record's context current when there
// is one) and leaves no context current.  Task thread.
void vopa_mpv_gpu_free_render_context(vopa_mpv_gpu *gpu);
// Pixels for a size in points at a scale: halves rounded away from zero.
int32_t vopa_mpv_gpu_pixels(double points, double scale);
// Has libmpv render into framebuffer FBO at W x H, never waiting for the
// frame's target time; libmpv's result (negative on failure).  Context
// locked and current.
int vopa_mpv_gpu_render_fbo(vopa_mpv_gpu *gpu, int fbo, int w, int h, int internal_format, int flip_y);
