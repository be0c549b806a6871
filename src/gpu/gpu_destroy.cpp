// Tearing an overlay down, in the order libmpv and the platform need.
#include "gpu/gpu.h"
#include "gpu/gpu_record.h"
#include "gpu/platform.h"

namespace {

// The window stops pointing at the record, so that no event of the window
// reaches the record again, and leaves the screen.
void vopa_mpv_gpu_take_off_screen(const vopa_mpv_gpu_platform *platform, vopa_mpv_gpu *gpu) {
  gpu->shown.store(0, std::memory_order_release);
  if (gpu->view != nullptr) {
    platform->view_set_gpu(gpu->view, nullptr);
    platform->view_remove(gpu->view);
  }
}

void vopa_mpv_gpu_release_platform(const vopa_mpv_gpu_platform *platform, vopa_mpv_gpu *gpu) {
  vopa_mpv_gpu_take_off_screen(platform, gpu);
  if (gpu->layer != nullptr) {
    platform->release_layer(gpu->layer);
    gpu->layer = nullptr;
  }
  if (gpu->view != nullptr) {
    platform->release_view(gpu->view);
    gpu->view = nullptr;
  }
  gpu->host_window = 0;
  if (gpu->gl_ctx != nullptr) {
    platform->release_context(gpu->gl_ctx);
    gpu->gl_ctx = nullptr;
  }
  if (gpu->config != nullptr) {
    platform->release_config(gpu->config);
    gpu->config = nullptr;
  }
}

void vopa_mpv_gpu_destroy_body(void *data) {
  vopa_mpv_gpu *gpu = static_cast<vopa_mpv_gpu *>(data);
  gpu->shown.store(0, std::memory_order_release);
  if (gpu->render_ctx != nullptr) {
    // First, so that no update task is queued from here on.
    gpu->api->mpv_render_context_set_update_callback(gpu->render_ctx, nullptr, nullptr);
    vopa_mpv_gpu_free_render_context(gpu);
  }
  const vopa_mpv_gpu_platform *platform = vopa_mpv_gpu_platform_get();
  vopa_mpv_gpu_release_platform(platform, gpu);
  vopa_mpv_gpu_overlay_gone();
  vopa_mpv_gpu_release_if_unused(platform);
  // The creation reference; an update task still queued frees the record.
  vopa_mpv_gpu_unref(gpu);
}

}  // namespace

void vopa_mpv_gpu_withdraw_task(void *data) {
  vopa_mpv_gpu *gpu = static_cast<vopa_mpv_gpu *>(data);
  gpu->withdraw_queued.store(0, std::memory_order_release);
  // Even once the destroy has begun: its body runs after this task, and
  // a view released by it is null.
  vopa_mpv_gpu_take_off_screen(vopa_mpv_gpu_platform_get(), gpu);
  vopa_mpv_gpu_unref(gpu);
}

void vopa_mpv_gpu_withdraw(vopa_mpv_gpu *gpu) {
  if (gpu == nullptr)
    return;
  // No draw starts from here on; a placement queued before may show the
  // view again, and the withdrawal, queued after it, hides it.
  gpu->shown.store(0, std::memory_order_release);
  vopa_mpv_gpu_post_once(gpu, &gpu->withdraw_queued, &gpu->withdraw_task);
}

void vopa_mpv_gpu_free_render_context(vopa_mpv_gpu *gpu) {
  const vopa_mpv_gpu_platform *platform = vopa_mpv_gpu_platform_get();
  if (gpu->gl_ctx == nullptr) {
    gpu->api->mpv_render_context_free(gpu->render_ctx);
    gpu->render_ctx = nullptr;
    return;
  }
  pthread_mutex_lock(&gpu->ctx_lock);
  platform->make_current(gpu->gl_ctx, nullptr);
  gpu->api->mpv_render_context_free(gpu->render_ctx);
  gpu->render_ctx = nullptr;
  platform->clear_current();
  pthread_mutex_unlock(&gpu->ctx_lock);
}

void vopa_mpv_gpu_destroy(vopa_mpv_gpu *gpu) {
  if (gpu == nullptr)
    return;
  if (gpu->destroyed.exchange(1, std::memory_order_acq_rel) == 1)
    return;
  vopa_mpv_gpu_task_run(vopa_mpv_gpu_destroy_body, gpu);
}
