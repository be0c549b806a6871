#include "gpu/platform.h"

#include <atomic>

namespace {

std::atomic<const vopa_mpv_gpu_platform *> g_platform_override{nullptr};

}  // namespace

#ifndef __linux__
// No overlay is built for this system yet: the interface is the seam.
const vopa_mpv_gpu_platform *vopa_mpv_gpu_platform_native(void) { return nullptr; }
#endif

const vopa_mpv_gpu_platform *vopa_mpv_gpu_platform_get(void) {
  const vopa_mpv_gpu_platform *chosen = g_platform_override.load(std::memory_order_acquire);
  return chosen != nullptr ? chosen : vopa_mpv_gpu_platform_native();
}

void vopa_mpv_gpu_platform_set(const vopa_mpv_gpu_platform *platform) {
  g_platform_override.store(platform, std::memory_order_release);
}
