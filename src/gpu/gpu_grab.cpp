// Rendering the picture offscreen at any size and reading it back.
#include "gpu/gpu.h"
#include "gpu/gpu_record.h"
#include "gpu/platform.h"

namespace {

struct vopa_mpv_gpu_grab_call {
  vopa_mpv_gpu *gpu;
  int width;
  int height;
  uint8_t *dst;
  bool result;
};

// Unflipped: framebuffer row 0 is the picture's top row, as the TIFF wants.
bool vopa_mpv_gpu_grab_render(vopa_mpv_gpu *gpu, uint32_t fbo_name, int width, int height) {
  return vopa_mpv_gpu_render_fbo(gpu, static_cast<int>(fbo_name), width, height, VOPA_MPV_GL_RGBA8, 0) >= 0;
}

// With the context locked and current; leaves no GL object behind.
bool vopa_mpv_gpu_grab_locked(const vopa_mpv_gpu_platform *platform, const vopa_mpv_gpu_grab_call *call) {
  uint32_t tex = 0, fbo = 0;
  platform->target_create(call->width, call->height, &tex, &fbo);
  bool ok = platform->target_complete() && vopa_mpv_gpu_grab_render(call->gpu, fbo, call->width, call->height);
  if (ok)
    platform->target_read(fbo, call->width, call->height, call->dst);
  platform->target_delete(tex, fbo);
  return ok;
}

void vopa_mpv_gpu_grab_body(void *data) {
  vopa_mpv_gpu_grab_call *call = static_cast<vopa_mpv_gpu_grab_call *>(data);
  vopa_mpv_gpu *gpu = call->gpu;
  if (gpu->destroyed.load(std::memory_order_acquire) == 1 || gpu->render_ctx == nullptr || gpu->gl_ctx == nullptr)
    return;
  const vopa_mpv_gpu_platform *platform = vopa_mpv_gpu_platform_get();
  pthread_mutex_lock(&gpu->ctx_lock);
  if (platform->make_current(gpu->gl_ctx, gpu->layer))
    call->result = vopa_mpv_gpu_grab_locked(platform, call);
  pthread_mutex_unlock(&gpu->ctx_lock);
}

}  // namespace

bool vopa_mpv_gpu_grab_rgba(vopa_mpv_gpu *gpu, int width, int height, uint8_t *dst) {
  if (height < 1 || width < 1 || gpu == nullptr || dst == nullptr)
    return false;
  vopa_mpv_gpu_grab_call call = {gpu, width, height, dst, false};
  vopa_mpv_gpu_task_run(vopa_mpv_gpu_grab_body, &call);
  return call.result;
}
