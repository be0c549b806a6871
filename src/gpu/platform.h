// The platform operations the overlay's logic calls: one small table, with
// the X11/EGL implementation for Linux and a scripted fake for unit tests.
// Every operation runs on the overlay's task thread.
#pragma once
#include <cstdint>

struct vopa_mpv_gpu;
struct vopa_mpv_gpu_host;

// OpenGL's GL_RGBA8, for the grab's framebuffer description.
constexpr int VOPA_MPV_GL_RGBA8 = 0x8058;

// The two framebuffer configuration lists, tried in this order.
enum vopa_mpv_gpu_config_list { VOPA_MPV_GPU_CONFIG_PRIMARY, VOPA_MPV_GPU_CONFIG_FALLBACK };

struct vopa_mpv_gpu_platform {
  // 1 when a display is reachable, OpenGL can be set up on it and this
  // process shows at least one window there.
  int (*available)(void);

  // Contexts.  A config or context handle is null on failure.
  void *(*choose_config)(vopa_mpv_gpu_config_list list);
  void *(*create_context)(void *config);
  void (*set_swap_interval_0)(void *gl_ctx, void *layer);
  // Makes GL_CTX current on this thread, drawing to LAYER (null: none).
  bool (*make_current)(void *gl_ctx, void *layer);
  // Leaves no context current on this thread.
  void (*clear_current)(void);
  void (*release_context)(void *gl_ctx);
  void (*release_config)(void *config);
  // Address of an OpenGL function, or null.
  void *(*gl_proc)(const char *name);

  // The host view: a window of ours, created hidden and in no Emacs window.
  vopa_mpv_gpu_host *(*create_view)(vopa_mpv_gpu *gpu, void *config);
  // The view's drawing surface, or null when it has none.
  void *(*view_layer)(vopa_mpv_gpu_host *view);
  // The record whose picture the view shows; null once it is destroyed.
  void (*view_set_gpu)(vopa_mpv_gpu_host *view, vopa_mpv_gpu *gpu);
  // The view's size in points and its backing scale.
  void (*view_bounds)(vopa_mpv_gpu_host *view, double *width, double *height, double *scale);
  // Hides the view and takes it out of its parent, at once.
  void (*view_remove)(vopa_mpv_gpu_host *view);
  void (*release_view)(vopa_mpv_gpu_host *view);
  void (*release_layer)(void *layer);

  // Drawing, with the record's context current: the framebuffer bound now,
  // and showing what the draw left in the layer.
  int (*framebuffer_binding)(void);
  void (*present)(void *gl_ctx, void *layer);

  // The grab's offscreen target: an RGBA8 texture of WIDTH x HEIGHT and a
  // framebuffer drawing into it, left bound; its names go to TEX and FBO.
  void (*target_create)(int width, int height, uint32_t *tex, uint32_t *fbo);
  bool (*target_complete)(void);
  // Binds FBO and reads WIDTH x HEIGHT RGBA bytes, rows from framebuffer row 0.
  void (*target_read)(uint32_t fbo, int width, int height, uint8_t *dst);
  // Binds framebuffer 0 and texture 0 and deletes TEX and FBO.
  void (*target_delete)(uint32_t tex, uint32_t fbo);

  // No overlay is left: gives back what setting OpenGL up took (the
  // driver's display, its threads and memory).  Any later operation sets
  // it up again.
  void (*release_display)(void);

  // Tests and benchmarks: shows the view at X Y WIDTH HEIGHT (pixels,
  // scale 1) over everything on the screen, outside any Emacs window.
  void (*view_show_on_root)(vopa_mpv_gpu_host *view, int x, int y, int width, int height);
};

// The platform in use: the real one of this system, unless a test chose one.
const vopa_mpv_gpu_platform *vopa_mpv_gpu_platform_get(void);
// Tests: use PLATFORM from now on (null: back to the real one).
void vopa_mpv_gpu_platform_set(const vopa_mpv_gpu_platform *platform);
// The real platform of this system, or null where there is none.
const vopa_mpv_gpu_platform *vopa_mpv_gpu_platform_native(void);
