#pragma once

struct vopa_mpv_gpu;

// Tests and benchmarks: shows GPU's picture at X Y WIDTH HEIGHT on the
// screen, over everything, and draws it; false for a destroyed overlay.
bool vopa_mpv_gpu_show_on_root(vopa_mpv_gpu *gpu, int x, int y, int width, int height);
