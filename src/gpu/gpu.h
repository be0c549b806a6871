// The GPU overlay: a unit of its own behind these exported functions.
#pragma once

#include <cstdint>

#define VOPA_MPV_EXPORT __attribute__((visibility("default")))

struct vopa_mpv_gpu;

extern "C" {
// 1 when this platform can make a GPU overlay now.
VOPA_MPV_EXPORT int vopa_mpv_gpu_platform_available(void);
// Places, moves or hides the overlay over the Emacs frame that the frame
// geometry and TITLE describe, at the rectangle RECT_* of its text area.
// true when the overlay now matches the request.
VOPA_MPV_EXPORT bool vopa_mpv_gpu_configure(vopa_mpv_gpu *gpu, uint64_t window_id, const char *title,
                                            bool child_window, bool show, double frame_x, double frame_y,
                                            double frame_w, double frame_h, double rect_x, double rect_y,
                                            double rect_w, double rect_h);
// Releases the overlay and its render context; null does nothing.
VOPA_MPV_EXPORT void vopa_mpv_gpu_destroy(vopa_mpv_gpu *gpu);
}
