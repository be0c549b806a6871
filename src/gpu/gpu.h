// The GPU overlay: a unit of its own behind these exported functions.  Each
// runs its body on the overlay's task thread while the caller waits, except
// vopa_mpv_gpu_on_update (libmpv's threads), vopa_mpv_gpu_configure,
// vopa_mpv_gpu_request_redraw and vopa_mpv_gpu_withdraw (queued, not
// waited for) and the readings
// vopa_mpv_gpu_frame_count and vopa_mpv_gpu_place_failed.
#pragma once
#include <mpv/client.h>

#include <cstdint>

#define VOPA_MPV_EXPORT __attribute__((visibility("default")))

struct vopa_mpv_gpu;
struct vopa_mpv_api;

extern "C" {
// 1 when this platform can make a GPU overlay now.
VOPA_MPV_EXPORT int vopa_mpv_gpu_platform_available(void);
// Places, moves or hides the overlay over the Emacs frame that the frame
// geometry and TITLE describe, at the rectangle RECT_* of its text area.
// The overlay's thread does it after any earlier request, unless a later
// one comes first.  true when the request is queued; false when GPU is
// destroyed or the request cannot be kept.  Whether the frame's window was
// found is known later: vopa_mpv_gpu_place_failed.
VOPA_MPV_EXPORT bool vopa_mpv_gpu_configure(vopa_mpv_gpu *gpu, uint64_t window_id, const char *title,
                                            bool child_window, bool show, double frame_x, double frame_y,
                                            double frame_w, double frame_h, double rect_x, double rect_y,
                                            double rect_w, double rect_h);
// A new overlay for the libmpv instance MPV, hidden and in no window; null on failure.
VOPA_MPV_EXPORT vopa_mpv_gpu *vopa_mpv_gpu_create(mpv_handle *mpv, vopa_mpv_api *api);
// The OpenGL resolver handed to libmpv.
VOPA_MPV_EXPORT void *vopa_gl_get_proc_address(void *ctx, const char *name);
// libmpv's render-update callback; CTX is the record.
VOPA_MPV_EXPORT void vopa_mpv_gpu_on_update(void *ctx);
// Asks for the picture to be drawn again, on the task thread, without
// waiting for it.
VOPA_MPV_EXPORT void vopa_mpv_gpu_request_redraw(vopa_mpv_gpu *gpu);
// 1 when the last placement the overlay's thread ran found no window for
// the picture (or the overlay had lost its view), 0 once one found it or
// hid the overlay as asked, and for null or destroyed.
VOPA_MPV_EXPORT int vopa_mpv_gpu_place_failed(vopa_mpv_gpu *gpu);
// Frames libmpv rendered for the overlay, drawn or skipped; 0 for null.
VOPA_MPV_EXPORT uint64_t vopa_mpv_gpu_frame_count(vopa_mpv_gpu *gpu);
// Renders the picture at WIDTH x HEIGHT into DST as RGBA rows, top to bottom.
VOPA_MPV_EXPORT bool vopa_mpv_gpu_grab_rgba(vopa_mpv_gpu *gpu, int width, int height, uint8_t *dst);
// Takes the picture off the screen without waiting: the overlay's thread
// hides its view after what is queued before.  Null does nothing.  The
// overlay draws no more; vopa_mpv_gpu_destroy still releases it.
VOPA_MPV_EXPORT void vopa_mpv_gpu_withdraw(vopa_mpv_gpu *gpu);
// Releases the overlay and its render context; null, or a second call, does nothing.
VOPA_MPV_EXPORT void vopa_mpv_gpu_destroy(vopa_mpv_gpu *gpu);
}
