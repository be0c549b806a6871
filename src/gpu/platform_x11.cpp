// The overlay on Linux with X11: an XCB connection of the overlay's own,
// EGL on it, and a child window per overlay.
#include "gpu/platform.h"
#include "gpu/x11_api.h"

const vopa_mpv_gpu_platform *vopa_mpv_gpu_platform_native(void) { return nullptr; }
