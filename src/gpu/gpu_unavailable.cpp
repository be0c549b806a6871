// Platforms without a GPU overlay: no GPU record can ever be made.
#include "gpu/gpu.h"

int vopa_mpv_gpu_platform_available(void) { return 0; }

void vopa_mpv_gpu_destroy(vopa_mpv_gpu *) {}
