// The GPU overlay: a unit of its own behind these exported functions.
#pragma once

#define VOPA_MPV_EXPORT __attribute__((visibility("default")))

struct vopa_mpv_gpu;

extern "C" {
// 1 when this platform can make a GPU overlay now.
VOPA_MPV_EXPORT int vopa_mpv_gpu_platform_available(void);
// Releases the overlay and its render context; null does nothing.
VOPA_MPV_EXPORT void vopa_mpv_gpu_destroy(vopa_mpv_gpu *gpu);
}
