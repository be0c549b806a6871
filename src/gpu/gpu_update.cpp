// libmpv's notifications that its render state changed, and the update task
// they queue on the overlay's task thread.
#include "gpu/gpu.h"
#include "gpu/gpu_record.h"
#include "gpu/platform.h"

namespace {

// While the overlay is not shown, a due frame is taken without drawing, so
// that libmpv keeps playing.
void vopa_mpv_gpu_skip_frame(vopa_mpv_gpu *gpu) {
  int skip = 1;
  int block = 0;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_SKIP_RENDERING, &skip},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  const vopa_mpv_gpu_platform *platform = vopa_mpv_gpu_platform_get();
  pthread_mutex_lock(&gpu->ctx_lock);
  // libmpv renders nothing, and says nothing, without a current context.
  if (platform->make_current(gpu->gl_ctx, gpu->layer) &&
      gpu->api->mpv_render_context_render(gpu->render_ctx, params) >= 0) {
    gpu->api->mpv_render_context_report_swap(gpu->render_ctx);
    gpu->frames_drawn.fetch_add(1, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&gpu->ctx_lock);
}

void vopa_mpv_gpu_update(vopa_mpv_gpu *gpu) {
  int32_t shown = gpu->shown.load(std::memory_order_acquire);
  int32_t redraw = gpu->redraw_wanted.exchange(0, std::memory_order_acq_rel);
  uint64_t flags = gpu->api->mpv_render_context_update(gpu->render_ctx);
  bool frame = (flags & MPV_RENDER_UPDATE_FRAME) != 0;
  if (shown == 1) {
    if ((frame || redraw == 1) && gpu->layer != nullptr) {
      vopa_mpv_gpu_request_display(gpu);
      vopa_mpv_gpu_display_pass(gpu);
    }
    return;
  }
  // Not shown: a redraw wish is dropped (the exchange above cleared it).
  if (frame && gpu->gl_ctx != nullptr)
    vopa_mpv_gpu_skip_frame(gpu);
}

}  // namespace

void vopa_mpv_gpu_update_task(void *data) {
  vopa_mpv_gpu *gpu = static_cast<vopa_mpv_gpu *>(data);
  // A notification from now on queues a new task.
  gpu->update_queued.store(0, std::memory_order_release);
  if (gpu->destroyed.load(std::memory_order_acquire) == 0 && gpu->render_ctx != nullptr)
    vopa_mpv_gpu_update(gpu);
  vopa_mpv_gpu_unref(gpu);
}

bool vopa_mpv_gpu_post_once(vopa_mpv_gpu *gpu, std::atomic<int32_t> *queued, vopa_mpv_gpu_task *task) {
  if (gpu->destroyed.load(std::memory_order_acquire) == 1)
    return false;
  if (queued->exchange(1, std::memory_order_acq_rel) == 1)
    return true;
  gpu->refs.fetch_add(1, std::memory_order_relaxed);
  // The thread runs while any record exists; should it not, take the
  // reference and the mark back.
  if (!vopa_mpv_gpu_task_post(task)) {
    queued->store(0, std::memory_order_release);
    gpu->refs.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

// libmpv's thread: constant work, no lock, no allocation.
void vopa_mpv_gpu_on_update(void *ctx) {
  if (ctx == nullptr)
    return;
  vopa_mpv_gpu *gpu = static_cast<vopa_mpv_gpu *>(ctx);
  vopa_mpv_gpu_post_once(gpu, &gpu->update_queued, &gpu->update_task);
}
