// The exported placement call: the placement runs on the overlay's task
// thread, like every other step of the overlay, while Emacs's thread waits.
#include "gpu/gpu.h"
#include "gpu/gpu_record.h"
#include "gpu/placement.h"
#include "gpu/task_thread.h"

namespace {

struct configure_call {
  vopa_mpv_gpu *gpu;
  const vopa_mpv_gpu_place_request *req;
  bool placed;
};

void run_configure(void *arg) {
  auto *call = static_cast<configure_call *>(arg);
  const vopa_mpv_gpu_view_ops *ops = vopa_mpv_gpu_view_ops_native();
  if (ops == nullptr || call->gpu->destroyed.load(std::memory_order_acquire) == 1)
    return;
  ops->renew_lost_view(call->gpu);
  call->placed = vopa_mpv_gpu_place(call->gpu, ops, call->req);
}

}  // namespace

bool vopa_mpv_gpu_configure(vopa_mpv_gpu *gpu, uint64_t window_id, const char *title, bool child_window, bool show,
                            double frame_x, double frame_y, double frame_w, double frame_h, double rect_x,
                            double rect_y, double rect_w, double rect_h) {
  if (gpu == nullptr || gpu->destroyed.load(std::memory_order_acquire) == 1)
    return false;
  vopa_mpv_gpu_place_request req{window_id, title,  child_window, show,   frame_x, frame_y,
                                 frame_w,   frame_h, rect_x,       rect_y, rect_w,  rect_h};
  configure_call call{gpu, &req, false};
  if (!vopa_mpv_gpu_task_run(run_configure, &call))
    return false;
  return call.placed;
}
