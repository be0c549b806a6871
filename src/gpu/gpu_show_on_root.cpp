// Tests and benchmarks: show an overlay without placing it in an Emacs
// window, to see and time what the draw puts on the screen.
#include "gpu/gpu_show_on_root.h"

#include "gpu/gpu_record.h"
#include "gpu/platform.h"

namespace {

struct vopa_mpv_gpu_show_call {
  vopa_mpv_gpu *gpu;
  int x, y, width, height;
  bool result;
};

void vopa_mpv_gpu_show_on_root_body(void *data) {
  vopa_mpv_gpu_show_call *call = static_cast<vopa_mpv_gpu_show_call *>(data);
  vopa_mpv_gpu *gpu = call->gpu;
  if (gpu->destroyed.load(std::memory_order_acquire) == 1 || gpu->view == nullptr)
    return;
  vopa_mpv_gpu_platform_get()->view_show_on_root(gpu->view, call->x, call->y, call->width, call->height);
  gpu->shown.store(1, std::memory_order_release);
  vopa_mpv_gpu_request_display(gpu);
  vopa_mpv_gpu_display_pass(gpu);
  call->result = true;
}

}  // namespace

bool vopa_mpv_gpu_show_on_root(vopa_mpv_gpu *gpu, int x, int y, int width, int height) {
  if (gpu == nullptr || width < 1 || height < 1)
    return false;
  vopa_mpv_gpu_show_call call = {gpu, x, y, width, height, false};
  vopa_mpv_gpu_task_run(vopa_mpv_gpu_show_on_root_body, &call);
  return call.result;
}
