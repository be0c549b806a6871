#include "gpu/gpu_record.h"

#include <new>

#include "module/alloc.h"

vopa_mpv_gpu *vopa_mpv_gpu_record_new(void) {
  void *block = vopa_mpv_calloc(1, sizeof(vopa_mpv_gpu));
  if (block == nullptr)
    return nullptr;
  vopa_mpv_gpu *gpu = new (block) vopa_mpv_gpu{};
  pthread_mutex_init(&gpu->ctx_lock, nullptr);
  return gpu;
}

void vopa_mpv_gpu_record_free(vopa_mpv_gpu *gpu) {
  pthread_mutex_destroy(&gpu->ctx_lock);
  gpu->~vopa_mpv_gpu();
  vopa_mpv_free(gpu);
}

void vopa_mpv_gpu_unref(vopa_mpv_gpu *gpu) {
  if (gpu->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    vopa_mpv_gpu_record_free(gpu);
}
