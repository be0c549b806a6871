// The exported placement call.  Emacs's thread only leaves the request for
// the overlay's task thread and goes on: that thread may be drawing, which
// on a software GL driver takes tens of milliseconds.  A newer request
// replaces one not yet taken, so the last word is the one applied, in the
// order the requests were made (a hide after a placement stays hidden).
#include <atomic>
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_record.h"
#include "gpu/placement.h"
#include "gpu/task_thread.h"
#include "module/alloc.h"

namespace {

std::atomic<const vopa_mpv_gpu_view_ops *> g_view_ops_override{nullptr};

const vopa_mpv_gpu_view_ops *view_ops(void) {
  const vopa_mpv_gpu_view_ops *chosen = g_view_ops_override.load(std::memory_order_acquire);
  return chosen != nullptr ? chosen : vopa_mpv_gpu_view_ops_native();
}

// REQ and its title in one block, owned by whoever holds the pointer.
vopa_mpv_gpu_place_request *copy_request(const vopa_mpv_gpu_place_request *req) {
  size_t title_len = req->title != nullptr ? std::strlen(req->title) + 1 : 0;
  void *block = vopa_mpv_alloc(sizeof(vopa_mpv_gpu_place_request) + title_len);
  if (block == nullptr)
    return nullptr;
  auto *copy = static_cast<vopa_mpv_gpu_place_request *>(block);
  *copy = *req;
  if (title_len > 0) {
    char *title = static_cast<char *>(block) + sizeof(vopa_mpv_gpu_place_request);
    std::memcpy(title, req->title, title_len);
    copy->title = title;
  }
  return copy;
}

// The placement on the task thread; its outcome is kept for Lisp to read.
void place(vopa_mpv_gpu *gpu, const vopa_mpv_gpu_place_request *req) {
  const vopa_mpv_gpu_view_ops *ops = view_ops();
  bool placed = false;
  if (ops != nullptr) {
    if (ops->renew_lost_view != nullptr)
      ops->renew_lost_view(gpu);
    placed = vopa_mpv_gpu_place(gpu, ops, req);
  }
  gpu->place_failed.store(placed ? 0 : 1, std::memory_order_release);
}

}  // namespace

void vopa_mpv_gpu_place_task(void *data) {
  vopa_mpv_gpu *gpu = static_cast<vopa_mpv_gpu *>(data);
  // A request from now on queues a new task.
  gpu->place_queued.store(0, std::memory_order_release);
  vopa_mpv_gpu_place_request *req = gpu->place_pending.exchange(nullptr, std::memory_order_acq_rel);
  if (req != nullptr && gpu->destroyed.load(std::memory_order_acquire) == 0)
    place(gpu, req);
  vopa_mpv_free(req);
  vopa_mpv_gpu_unref(gpu);
}

void vopa_mpv_gpu_view_ops_set(const vopa_mpv_gpu_view_ops *ops) {
  g_view_ops_override.store(ops, std::memory_order_release);
}

bool vopa_mpv_gpu_configure(vopa_mpv_gpu *gpu, uint64_t window_id, const char *title, bool child_window, bool show,
                            double frame_x, double frame_y, double frame_w, double frame_h, double rect_x,
                            double rect_y, double rect_w, double rect_h) {
  if (gpu == nullptr || gpu->destroyed.load(std::memory_order_acquire) == 1)
    return false;
  vopa_mpv_gpu_place_request req{window_id, title,  child_window, show,   frame_x, frame_y,
                                 frame_w,   frame_h, rect_x,       rect_y, rect_w,  rect_h};
  vopa_mpv_gpu_place_request *copy = copy_request(&req);
  if (copy == nullptr)
    return false;
  // Not taken yet: overtaken by this one.
  vopa_mpv_free(gpu->place_pending.exchange(copy, std::memory_order_acq_rel));
  return vopa_mpv_gpu_post_once(gpu, &gpu->place_queued, &gpu->place_task);
}

int vopa_mpv_gpu_place_failed(vopa_mpv_gpu *gpu) {
  if (gpu == nullptr || gpu->destroyed.load(std::memory_order_acquire) == 1)
    return 0;
  return gpu->place_failed.load(std::memory_order_acquire);
}
