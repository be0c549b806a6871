// The placement's window facts and view operations on X11.
#include "gpu/placement.h"

const vopa_mpv_gpu_view_ops *vopa_mpv_gpu_view_ops_native(void) { return nullptr; }
