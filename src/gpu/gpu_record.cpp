#include "gpu/gpu_record.h"

#include <new>

#include "gpu/platform.h"
#include "module/alloc.h"

namespace {

std::atomic<int> g_gpu_records{0};
// Task thread only.
int g_gpu_overlays = 0;

}  // namespace

vopa_mpv_gpu *vopa_mpv_gpu_record_new(void) {
  void *block = vopa_mpv_calloc(1, sizeof(vopa_mpv_gpu));
  if (block == nullptr)
    return nullptr;
  vopa_mpv_gpu *gpu = new (block) vopa_mpv_gpu{};
  pthread_mutex_init(&gpu->ctx_lock, nullptr);
  g_gpu_records.fetch_add(1, std::memory_order_relaxed);
  return gpu;
}

void vopa_mpv_gpu_record_free(vopa_mpv_gpu *gpu) {
  // A placement asked for after the last placement task began.
  vopa_mpv_free(gpu->place_pending.exchange(nullptr, std::memory_order_acq_rel));
  pthread_mutex_destroy(&gpu->ctx_lock);
  gpu->~vopa_mpv_gpu();
  vopa_mpv_free(gpu);
  g_gpu_records.fetch_sub(1, std::memory_order_relaxed);
}

int vopa_mpv_gpu_record_count(void) { return g_gpu_records.load(std::memory_order_relaxed); }

void vopa_mpv_gpu_unref(vopa_mpv_gpu *gpu) {
  if (gpu->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    vopa_mpv_gpu_record_free(gpu);
}

void vopa_mpv_gpu_overlay_made(void) { g_gpu_overlays++; }

void vopa_mpv_gpu_overlay_gone(void) { g_gpu_overlays--; }

// The driver's display holds two threads a core (llvmpipe) and its
// screen's memory for as long as it is initialised; setting it up again
// costs about 5 ms at the next video.
void vopa_mpv_gpu_release_if_unused(const vopa_mpv_gpu_platform *platform) {
  if (g_gpu_overlays == 0 && platform != nullptr)
    platform->release_display();
}
