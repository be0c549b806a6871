// The X11/EGL platform's own state, for the code that places its windows.
// Everything here belongs to the overlay's task thread.
#pragma once
#include "gpu/x11_api.h"

struct vopa_mpv_gpu;

// The host view: a child window of ours with an EGL surface.  It is the
// platform's "layer" handle as well: the logic draws through the view.
struct vopa_mpv_gpu_host {
  xcb_window_t window;
  xcb_colormap_t colormap;
  EGLSurface surface;  // EGL_NO_SURFACE until the layer is made
  vopa_mpv_gpu *gpu;   // whose picture it shows; null once destroyed
  // The view's frame in its parent, in points, and its backing scale.
  double x, y, width, height;
  double scale;
  // The server destroyed the window (with its parent); never draw there.
  bool gone;
  vopa_mpv_gpu_host *next;  // all host views, for routing window events
};

// The overlay's own connection and its screen, or null before the first
// successful availability test.
xcb_connection_t *vopa_mpv_x11_connection(void);
xcb_screen_t *vopa_mpv_x11_screen(void);
// The host view whose window is WINDOW, or null.
vopa_mpv_gpu_host *vopa_mpv_x11_find_host(xcb_window_t window);
