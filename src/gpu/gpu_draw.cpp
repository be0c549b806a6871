// Drawing the picture into the overlay's window, asking for that, and the
// frame count.
#include <cmath>

#include "gpu/gpu.h"
#include "gpu/gpu_record.h"
#include "gpu/platform.h"

namespace {

void vopa_mpv_gpu_request_redraw_body(void *data) {
  vopa_mpv_gpu *gpu = static_cast<vopa_mpv_gpu *>(data);
  if (gpu->destroyed.load(std::memory_order_acquire) == 1)
    return;
  gpu->redraw_wanted.store(1, std::memory_order_release);
  if (gpu->shown.load(std::memory_order_acquire) == 1 && gpu->layer != nullptr) {
    vopa_mpv_gpu_request_display(gpu);
    vopa_mpv_gpu_display_pass(gpu);
  }
}

// Renders into the framebuffer bound now, at the view's size in pixels.
void vopa_mpv_gpu_render_to_view(const vopa_mpv_gpu_platform *platform, vopa_mpv_gpu *gpu) {
  gpu->api->mpv_render_context_update(gpu->render_ctx);
  int fbo_name = platform->framebuffer_binding();
  double width = 0, height = 0, scale = 0;
  platform->view_bounds(gpu->view, &width, &height, &scale);
  if (!(scale > 0))
    scale = 1;
  int32_t w = vopa_mpv_gpu_pixels(width, scale);
  int32_t h = vopa_mpv_gpu_pixels(height, scale);
  if (w < 1 || h < 1)
    return;
  if (vopa_mpv_gpu_render_fbo(gpu, fbo_name, w, h, 0, 1) < 0)
    return;
  platform->present(gpu->gl_ctx, gpu->layer);
  gpu->api->mpv_render_context_report_swap(gpu->render_ctx);
  gpu->frames_drawn.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

int vopa_mpv_gpu_render_fbo(vopa_mpv_gpu *gpu, int fbo, int w, int h, int internal_format, int flip_y) {
  mpv_opengl_fbo target = {fbo, w, h, internal_format};
  int block = 0;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_OPENGL_FBO, &target},
      {MPV_RENDER_PARAM_FLIP_Y, &flip_y},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  return gpu->api->mpv_render_context_render(gpu->render_ctx, params);
}

int32_t vopa_mpv_gpu_pixels(double points, double scale) {
  double pixels = std::round(points * scale);  // halves away from zero
  // Sizes no window can have (or not numbers at all) draw nothing.
  if (!(pixels > -2147483648.0 && pixels < 2147483648.0))
    return 0;
  return static_cast<int32_t>(pixels);
}

void vopa_mpv_gpu_draw(vopa_mpv_gpu *gpu) {
  if (gpu == nullptr || gpu->destroyed.load(std::memory_order_acquire) == 1 || gpu->render_ctx == nullptr)
    return;
  const vopa_mpv_gpu_platform *platform = vopa_mpv_gpu_platform_get();
  pthread_mutex_lock(&gpu->ctx_lock);
  if (platform->make_current(gpu->gl_ctx, gpu->layer))
    vopa_mpv_gpu_render_to_view(platform, gpu);
  pthread_mutex_unlock(&gpu->ctx_lock);
}

void vopa_mpv_gpu_request_display(vopa_mpv_gpu *gpu) { gpu->needs_display = true; }

void vopa_mpv_gpu_display_pass(vopa_mpv_gpu *gpu) {
  if (!gpu->needs_display)
    return;
  gpu->needs_display = false;
  vopa_mpv_gpu_draw(gpu);
}

void vopa_mpv_gpu_redraw_task(void *data) {
  vopa_mpv_gpu *gpu = static_cast<vopa_mpv_gpu *>(data);
  // A request from now on queues a new task.
  gpu->redraw_queued.store(0, std::memory_order_release);
  vopa_mpv_gpu_request_redraw_body(gpu);
  vopa_mpv_gpu_unref(gpu);
}

// Queued, not waited for: Emacs's thread asks, and on a software GL driver
// the draw can take tens of milliseconds while libmpv sets up its shaders
// or the task thread draws a frame.
void vopa_mpv_gpu_request_redraw(vopa_mpv_gpu *gpu) {
  if (gpu == nullptr)
    return;
  vopa_mpv_gpu_post_once(gpu, &gpu->redraw_queued, &gpu->redraw_task);
}

uint64_t vopa_mpv_gpu_frame_count(vopa_mpv_gpu *gpu) {
  if (gpu == nullptr)
    return 0;
  return gpu->frames_drawn.load(std::memory_order_relaxed);
}
