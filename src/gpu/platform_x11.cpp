// The overlay on Linux with X11.  The task thread owns an XCB connection of
// its own (never Xlib: an X error on an Xlib connection inside Emacs runs
// Emacs's process-wide handler; on XCB it comes back to the caller), an EGL
// display on it, and one child window with an EGL surface per overlay.
#include "gpu/platform_x11.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "gpu/gpu_record.h"
#include "gpu/platform.h"
#include "module/alloc.h"
#include "module/object_pages.h"

namespace {

const char k_overlay_name[] = "vopa-video-mpv overlay";

struct vopa_mpv_x11_state {
  xcb_connection_t *conn;
  xcb_screen_t *screen;
  int screen_number;
  EGLDisplay egl;
  xcb_atom_t net_wm_pid;
  vopa_mpv_gpu_host *hosts;
  // Whether the display offers a config we can use, once known for this
  // connection: availability is then answered without setting EGL up.
  bool config_known;
  bool config_found;
  // What is current on the task thread, so that unchanged bindings cost nothing.
  EGLContext current_ctx;
  EGLSurface current_surface;
};

vopa_mpv_x11_state g_x11_state = {nullptr, nullptr, 0, EGL_NO_DISPLAY, XCB_ATOM_NONE, nullptr,
                                  false, false, EGL_NO_CONTEXT, EGL_NO_SURFACE};

void vopa_mpv_x11_on_events(void *);

xcb_screen_t *vopa_mpv_x11_screen_of(xcb_connection_t *conn, int number) {
  xcb_screen_iterator_t it = g_x11.xcb_setup_roots_iterator(g_x11.xcb_get_setup(conn));
  for (int i = 0; it.rem > 0; i++, g_x11.xcb_screen_next(&it))
    if (i == number)
      return it.data;
  return nullptr;
}

xcb_atom_t vopa_mpv_x11_atom(xcb_connection_t *conn, const char *name) {
  xcb_intern_atom_cookie_t cookie =
      g_x11.xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t *reply = g_x11.xcb_intern_atom_reply(conn, cookie, nullptr);
  if (reply == nullptr)
    return XCB_ATOM_NONE;
  xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

void vopa_mpv_x11_drop_display(void) {
  vopa_mpv_x11_state &s = g_x11_state;
  if (s.egl != EGL_NO_DISPLAY)
    g_x11.eglTerminate(s.egl);
  vopa_mpv_gpu_task_watch_fd(-1, nullptr, nullptr);
  g_x11.xcb_disconnect(s.conn);
  s.conn = nullptr;
  s.screen = nullptr;
  s.egl = EGL_NO_DISPLAY;
  s.config_known = false;
  s.current_ctx = EGL_NO_CONTEXT;
  s.current_surface = EGL_NO_SURFACE;
}

// What the first initialisation loaded (the driver, LLVM with it where
// nothing else had loaded them).  Task thread only.
vopa_mpv_objects g_driver_objects;

// Terminating the last display unloads the driver, and with it LLVM, which
// is not made to be loaded again in one process (and leaks a little each
// time).  What the first initialisation loaded stays loaded instead; its
// clean pages leave the resident set with the last display.
void vopa_mpv_x11_keep_driver(int objects_before) {
  static bool kept = false;
  if (kept)
    return;
  kept = true;
  vopa_mpv_objects_keep_new(&g_driver_objects, objects_before);
}

bool vopa_mpv_x11_open_egl(void) {
  vopa_mpv_x11_state &s = g_x11_state;
  int objects_before = vopa_mpv_objects_loaded();
  const EGLAttrib attribs[] = {EGL_PLATFORM_XCB_SCREEN_EXT, s.screen_number, EGL_NONE};
  s.egl = g_x11.eglGetPlatformDisplay(EGL_PLATFORM_XCB_EXT, s.conn, attribs);
  if (s.egl == EGL_NO_DISPLAY)
    return false;
  EGLint major = 0, minor = 0;
  if (!g_x11.eglInitialize(s.egl, &major, &minor)) {
    s.egl = EGL_NO_DISPLAY;
    return false;
  }
  vopa_mpv_x11_keep_driver(objects_before);
  return true;
}

// The connection, opened on first use and again once the server went away
// and no window of the old connection is left.
bool vopa_mpv_x11_connected(void) {
  vopa_mpv_x11_state &s = g_x11_state;
  if (s.conn != nullptr && g_x11.xcb_connection_has_error(s.conn) == 0)
    return true;
  if (s.hosts != nullptr)
    return false;
  if (s.conn != nullptr)
    vopa_mpv_x11_drop_display();
  if (!vopa_mpv_x11_ensure_loaded() || std::getenv("DISPLAY") == nullptr)
    return false;
  int number = 0;
  xcb_connection_t *conn = g_x11.xcb_connect(nullptr, &number);
  if (g_x11.xcb_connection_has_error(conn) != 0) {
    g_x11.xcb_disconnect(conn);
    return false;
  }
  s.conn = conn;
  s.screen_number = number;
  s.screen = vopa_mpv_x11_screen_of(conn, number);
  s.net_wm_pid = vopa_mpv_x11_atom(conn, "_NET_WM_PID");
  if (s.screen == nullptr) {
    vopa_mpv_x11_drop_display();
    return false;
  }
  vopa_mpv_gpu_task_watch_fd(g_x11.xcb_get_file_descriptor(conn), vopa_mpv_x11_on_events, nullptr);
  return true;
}

// The connection and EGL on it; EGL (and so the driver) is loaded only
// once an overlay may be made.
bool vopa_mpv_x11_ready(void) {
  return vopa_mpv_x11_connected() && (g_x11_state.egl != EGL_NO_DISPLAY || vopa_mpv_x11_open_egl());
}

uint8_t vopa_mpv_x11_visual_depth(xcb_visualid_t visual) {
  xcb_depth_iterator_t depths = g_x11.xcb_screen_allowed_depths_iterator(g_x11_state.screen);
  for (; depths.rem > 0; g_x11.xcb_depth_next(&depths)) {
    xcb_visualtype_iterator_t visuals = g_x11.xcb_depth_visuals_iterator(depths.data);
    for (; visuals.rem > 0; g_x11.xcb_visualtype_next(&visuals))
      if (visuals.data->visual_id == visual)
        return depths.data->depth;
  }
  return 0;
}

xcb_visualid_t vopa_mpv_x11_config_visual(EGLConfig config) {
  EGLint visual = 0;
  if (!g_x11.eglGetConfigAttrib(g_x11_state.egl, config, EGL_NATIVE_VISUAL_ID, &visual))
    return 0;
  return static_cast<xcb_visualid_t>(visual);
}

// The first config of the list whose visual has depth 24, as an Emacs
// window has (some configs are 32 bits deep and do not match).
EGLConfig vopa_mpv_x11_choose(const EGLint *attribs) {
  EGLConfig configs[64];
  EGLint count = 0;
  g_x11.eglBindAPI(EGL_OPENGL_API);
  if (!g_x11.eglChooseConfig(g_x11_state.egl, attribs, configs, 64, &count))
    return nullptr;
  for (EGLint i = 0; i < count; i++)
    if (vopa_mpv_x11_visual_depth(vopa_mpv_x11_config_visual(configs[i])) == 24)
      return configs[i];
  return nullptr;
}

// Whether any top-level window (or its direct child, under a reparenting
// window manager) carries this process's id in _NET_WM_PID.
bool vopa_mpv_x11_owns_window_below(xcb_window_t parent, int levels) {
  vopa_mpv_x11_state &s = g_x11_state;
  xcb_query_tree_reply_t *tree = g_x11.xcb_query_tree_reply(s.conn, g_x11.xcb_query_tree(s.conn, parent), nullptr);
  if (tree == nullptr)
    return false;
  xcb_window_t *children = g_x11.xcb_query_tree_children(tree);
  int count = g_x11.xcb_query_tree_children_length(tree);
  uint32_t pid = static_cast<uint32_t>(getpid());
  bool found = false;
  for (int i = 0; i < count && !found; i++) {
    xcb_get_property_cookie_t cookie =
        g_x11.xcb_get_property(s.conn, 0, children[i], s.net_wm_pid, XCB_ATOM_CARDINAL, 0, 1);
    xcb_get_property_reply_t *prop = g_x11.xcb_get_property_reply(s.conn, cookie, nullptr);
    if (prop != nullptr && g_x11.xcb_get_property_value_length(prop) == 4) {
      uint32_t value;
      std::memcpy(&value, g_x11.xcb_get_property_value(prop), 4);
      found = value == pid;
    }
    std::free(prop);
    if (!found && levels > 1)
      found = vopa_mpv_x11_owns_window_below(children[i], levels - 1);
  }
  std::free(tree);
  return found;
}

const EGLint k_primary_attribs[] = {
    EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_RED_SIZE, 8,
    EGL_GREEN_SIZE,   8,              EGL_BLUE_SIZE,       8,              EGL_ALPHA_SIZE, 8,
    EGL_NONE};
const EGLint k_fallback_attribs[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                     EGL_NONE};

int vopa_mpv_x11_available(void) {
  vopa_mpv_x11_state &s = g_x11_state;
  // The window first: a batch or terminal Emacs never loads the driver.
  if (!vopa_mpv_x11_connected() || s.net_wm_pid == XCB_ATOM_NONE ||
      !vopa_mpv_x11_owns_window_below(s.screen->root, 2))
    return 0;
  // Setting EGL up costs about 5 ms (35 ms the first time): once is enough.
  if (s.config_known)
    return s.config_found ? 1 : 0;
  if (!vopa_mpv_x11_ready())
    return 0;
  s.config_found = vopa_mpv_x11_choose(k_primary_attribs) != nullptr || vopa_mpv_x11_choose(k_fallback_attribs) != nullptr;
  s.config_known = true;
  return s.config_found ? 1 : 0;
}

void *vopa_mpv_x11_choose_config(vopa_mpv_gpu_config_list list) {
  if (!vopa_mpv_x11_ready())
    return nullptr;
  return vopa_mpv_x11_choose(list == VOPA_MPV_GPU_CONFIG_PRIMARY ? k_primary_attribs : k_fallback_attribs);
}

void *vopa_mpv_x11_create_context(void *config) {
  if (!vopa_mpv_x11_ready())
    return nullptr;
  // The API is per thread; a new thread starts with OpenGL ES.
  g_x11.eglBindAPI(EGL_OPENGL_API);
  EGLContext ctx = g_x11.eglCreateContext(g_x11_state.egl, config, EGL_NO_CONTEXT, nullptr);
  return ctx == EGL_NO_CONTEXT ? nullptr : ctx;
}

void vopa_mpv_x11_set_swap_interval_0(void *, void *) { g_x11.eglSwapInterval(g_x11_state.egl, 0); }

EGLSurface vopa_mpv_x11_surface_of(void *layer) {
  vopa_mpv_gpu_host *host = static_cast<vopa_mpv_gpu_host *>(layer);
  if (host == nullptr || host->gone)
    return EGL_NO_SURFACE;
  return host->surface;
}

bool vopa_mpv_x11_make_current(void *gl_ctx, void *layer) {
  vopa_mpv_x11_state &s = g_x11_state;
  EGLSurface surface = vopa_mpv_x11_surface_of(layer);
  if (s.current_ctx == gl_ctx && s.current_surface == surface)
    return true;
  if (!g_x11.eglMakeCurrent(s.egl, surface, surface, static_cast<EGLContext>(gl_ctx)))
    return false;
  s.current_ctx = gl_ctx;
  s.current_surface = surface;
  return true;
}

void vopa_mpv_x11_clear_current(void) {
  vopa_mpv_x11_state &s = g_x11_state;
  if (s.egl != EGL_NO_DISPLAY)
    g_x11.eglMakeCurrent(s.egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  s.current_ctx = EGL_NO_CONTEXT;
  s.current_surface = EGL_NO_SURFACE;
}

void vopa_mpv_x11_release_context(void *gl_ctx) {
  vopa_mpv_x11_state &s = g_x11_state;
  if (s.current_ctx == gl_ctx)
    vopa_mpv_x11_clear_current();
  g_x11.eglDestroyContext(s.egl, static_cast<EGLContext>(gl_ctx));
}

// EGL configs belong to the display and are never freed.
void vopa_mpv_x11_release_config(void *) {}

void *vopa_mpv_x11_gl_proc(const char *name) {
  if (!vopa_mpv_x11_ensure_loaded())
    return nullptr;
  return reinterpret_cast<void *>(g_x11.eglGetProcAddress(name));
}

// A window that shows nothing of its own (no background pixmap, so the
// server never paints over the picture) and takes no input (an empty input
// shape: clicks and scrolls reach the Emacs window beneath).
bool vopa_mpv_x11_make_window(vopa_mpv_gpu_host *host, xcb_visualid_t visual) {
  vopa_mpv_x11_state &s = g_x11_state;
  host->colormap = g_x11.xcb_generate_id(s.conn);
  g_x11.xcb_create_colormap(s.conn, XCB_COLORMAP_ALLOC_NONE, host->colormap, s.screen->root, visual);
  host->window = g_x11.xcb_generate_id(s.conn);
  uint32_t mask = XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
                  XCB_CW_COLORMAP;
  uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 0, 1,
                       XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY, host->colormap};
  xcb_void_cookie_t made =
      g_x11.xcb_create_window_checked(s.conn, 24, host->window, s.screen->root, 0, 0, 1, 1, 0,
                                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, mask, values);
  xcb_generic_error_t *error = g_x11.xcb_request_check(s.conn, made);
  if (error != nullptr) {
    std::free(error);
    g_x11.xcb_free_colormap(s.conn, host->colormap);
    return false;
  }
  g_x11.xcb_shape_rectangles(s.conn, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                             host->window, 0, 0, 0, nullptr);
  g_x11.xcb_change_property(s.conn, XCB_PROP_MODE_REPLACE, host->window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            sizeof k_overlay_name - 1, k_overlay_name);
  g_x11.xcb_flush(s.conn);
  return true;
}

bool vopa_mpv_x11_has_shape(void) {
  const xcb_query_extension_reply_t *shape = g_x11.xcb_get_extension_data(g_x11_state.conn, g_x11.xcb_shape_id);
  return shape != nullptr && shape->present;
}

vopa_mpv_gpu_host *vopa_mpv_x11_create_view(vopa_mpv_gpu *gpu, void *config) {
  if (!vopa_mpv_x11_ready() || !vopa_mpv_x11_has_shape())
    return nullptr;
  xcb_visualid_t visual = vopa_mpv_x11_config_visual(static_cast<EGLConfig>(config));
  if (visual == 0)
    return nullptr;
  vopa_mpv_gpu_host *host = static_cast<vopa_mpv_gpu_host *>(vopa_mpv_calloc(1, sizeof(vopa_mpv_gpu_host)));
  if (host == nullptr)
    return nullptr;
  host->surface = EGL_NO_SURFACE;
  host->gpu = gpu;
  host->scale = 1;
  if (!vopa_mpv_x11_make_window(host, visual)) {
    vopa_mpv_free(host);
    return nullptr;
  }
  host->next = g_x11_state.hosts;
  g_x11_state.hosts = host;
  return host;
}

void *vopa_mpv_x11_view_layer(vopa_mpv_gpu_host *view) {
  if (view->surface == EGL_NO_SURFACE) {
    vopa_mpv_gpu *gpu = view->gpu;
    if (gpu == nullptr || gpu->config == nullptr)
      return nullptr;
    view->surface = g_x11.eglCreatePlatformWindowSurface(g_x11_state.egl, gpu->config, &view->window, nullptr);
  }
  return view->surface == EGL_NO_SURFACE ? nullptr : view;
}

void vopa_mpv_x11_view_set_gpu(vopa_mpv_gpu_host *view, vopa_mpv_gpu *gpu) { view->gpu = gpu; }

void vopa_mpv_x11_view_bounds(vopa_mpv_gpu_host *view, double *width, double *height, double *scale) {
  *width = view->width;
  *height = view->height;
  *scale = view->scale;
}

void vopa_mpv_x11_view_remove(vopa_mpv_gpu_host *view) {
  vopa_mpv_x11_state &s = g_x11_state;
  if (view->gone)
    return;
  g_x11.xcb_unmap_window(s.conn, view->window);
  g_x11.xcb_reparent_window(s.conn, view->window, s.screen->root, 0, 0);
  g_x11.xcb_flush(s.conn);
}

void vopa_mpv_x11_unlink_host(vopa_mpv_gpu_host *view) {
  for (vopa_mpv_gpu_host **at = &g_x11_state.hosts; *at != nullptr; at = &(*at)->next)
    if (*at == view) {
      *at = view->next;
      return;
    }
}

void vopa_mpv_x11_release_layer(void *layer) {
  vopa_mpv_x11_state &s = g_x11_state;
  vopa_mpv_gpu_host *view = static_cast<vopa_mpv_gpu_host *>(layer);
  if (view->surface == EGL_NO_SURFACE)
    return;
  if (s.current_surface == view->surface)
    vopa_mpv_x11_clear_current();
  g_x11.eglDestroySurface(s.egl, view->surface);
  view->surface = EGL_NO_SURFACE;
}

void vopa_mpv_x11_release_view(vopa_mpv_gpu_host *view) {
  vopa_mpv_x11_state &s = g_x11_state;
  vopa_mpv_x11_release_layer(view);
  vopa_mpv_x11_unlink_host(view);
  if (!view->gone)
    g_x11.xcb_destroy_window(s.conn, view->window);
  g_x11.xcb_free_colormap(s.conn, view->colormap);
  g_x11.xcb_flush(s.conn);
  vopa_mpv_free(view);
}

// Terminating the display frees the driver's screen: llvmpipe's rasteriser
// threads and its second pool (one a core each), its shader cache thread
// and the code it compiled.  The connection stays: it is cheap and
// watched for events.
void vopa_mpv_x11_release_display(void) {
  vopa_mpv_x11_state &s = g_x11_state;
  if (s.egl == EGL_NO_DISPLAY)
    return;
  vopa_mpv_x11_clear_current();
  g_x11.eglTerminate(s.egl);
  // The thread's own EGL state (its bound API, its last error).
  g_x11.eglReleaseThread();
  s.egl = EGL_NO_DISPLAY;
  vopa_mpv_objects_give_back(&g_driver_objects);
}

int vopa_mpv_x11_framebuffer_binding(void) {
  GLint name = 0;
  g_x11.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &name);
  return name;
}

void vopa_mpv_x11_present(void *, void *layer) {
  EGLSurface surface = vopa_mpv_x11_surface_of(layer);
  if (surface != EGL_NO_SURFACE)
    g_x11.eglSwapBuffers(g_x11_state.egl, surface);
}

void vopa_mpv_x11_target_create(int width, int height, uint32_t *tex, uint32_t *fbo) {
  g_x11.glGenTextures(1, tex);
  g_x11.glBindTexture(GL_TEXTURE_2D, *tex);
  g_x11.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  g_x11.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  g_x11.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  g_x11.glGenFramebuffers(1, fbo);
  g_x11.glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
  g_x11.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *tex, 0);
}

bool vopa_mpv_x11_target_complete(void) {
  return g_x11.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

void vopa_mpv_x11_target_read(uint32_t fbo, int width, int height, uint8_t *dst) {
  g_x11.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  g_x11.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  g_x11.glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, dst);
}

void vopa_mpv_x11_target_delete(uint32_t tex, uint32_t fbo) {
  g_x11.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  g_x11.glBindTexture(GL_TEXTURE_2D, 0);
  g_x11.glDeleteFramebuffers(1, &fbo);
  g_x11.glDeleteTextures(1, &tex);
}

void vopa_mpv_x11_view_show_on_root(vopa_mpv_gpu_host *view, int x, int y, int width, int height) {
  vopa_mpv_x11_state &s = g_x11_state;
  view->x = x;
  view->y = y;
  view->width = width;
  view->height = height;
  view->scale = 1;
  uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(width),
                       static_cast<uint32_t>(height), XCB_STACK_MODE_ABOVE};
  g_x11.xcb_configure_window(s.conn, view->window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                             values);
  g_x11.xcb_map_window(s.conn, view->window);
  g_x11.xcb_flush(s.conn);
}

// A window's contents were lost (Expose) or the window itself (destroyed
// with an Emacs frame it was placed in).
void vopa_mpv_x11_handle_event(xcb_generic_event_t *event) {
  uint8_t type = event->response_type & 0x7f;
  if (type == XCB_EXPOSE) {
    xcb_expose_event_t *expose = reinterpret_cast<xcb_expose_event_t *>(event);
    vopa_mpv_gpu_host *host = vopa_mpv_x11_find_host(expose->window);
    if (host != nullptr && host->gpu != nullptr)
      vopa_mpv_gpu_request_display(host->gpu);
  } else if (type == XCB_DESTROY_NOTIFY) {
    xcb_destroy_notify_event_t *destroyed = reinterpret_cast<xcb_destroy_notify_event_t *>(event);
    vopa_mpv_gpu_host *host = vopa_mpv_x11_find_host(destroyed->window);
    if (host != nullptr)
      host->gone = true;
  }
}

// Reads every pending event, then draws each picture asked for once.
void vopa_mpv_x11_on_events(void *) {
  vopa_mpv_x11_state &s = g_x11_state;
  if (s.conn == nullptr)
    return;
  // The server went away: its windows with it, and the descriptor would
  // report a hang-up for ever.
  if (g_x11.xcb_connection_has_error(s.conn) != 0) {
    for (vopa_mpv_gpu_host *host = s.hosts; host != nullptr; host = host->next)
      host->gone = true;
    vopa_mpv_gpu_task_watch_fd(-1, nullptr, nullptr);
    return;
  }
  while (xcb_generic_event_t *event = g_x11.xcb_poll_for_event(s.conn)) {
    vopa_mpv_x11_handle_event(event);
    std::free(event);
  }
  for (vopa_mpv_gpu_host *host = s.hosts; host != nullptr; host = host->next)
    if (host->gpu != nullptr)
      vopa_mpv_gpu_display_pass(host->gpu);
}

const vopa_mpv_gpu_platform k_x11_platform = {
    vopa_mpv_x11_available,
    vopa_mpv_x11_choose_config,
    vopa_mpv_x11_create_context,
    vopa_mpv_x11_set_swap_interval_0,
    vopa_mpv_x11_make_current,
    vopa_mpv_x11_clear_current,
    vopa_mpv_x11_release_context,
    vopa_mpv_x11_release_config,
    vopa_mpv_x11_gl_proc,
    vopa_mpv_x11_create_view,
    vopa_mpv_x11_view_layer,
    vopa_mpv_x11_view_set_gpu,
    vopa_mpv_x11_view_bounds,
    vopa_mpv_x11_view_remove,
    vopa_mpv_x11_release_view,
    vopa_mpv_x11_release_layer,
    vopa_mpv_x11_framebuffer_binding,
    vopa_mpv_x11_present,
    vopa_mpv_x11_target_create,
    vopa_mpv_x11_target_complete,
    vopa_mpv_x11_target_read,
    vopa_mpv_x11_target_delete,
    vopa_mpv_x11_release_display,
    vopa_mpv_x11_view_show_on_root,
};

}  // namespace

xcb_connection_t *vopa_mpv_x11_connection(void) { return g_x11_state.conn; }

xcb_screen_t *vopa_mpv_x11_screen(void) { return g_x11_state.screen; }

vopa_mpv_gpu_host *vopa_mpv_x11_find_host(xcb_window_t window) {
  for (vopa_mpv_gpu_host *host = g_x11_state.hosts; host != nullptr; host = host->next)
    if (host->window == window)
      return host;
  return nullptr;
}

const vopa_mpv_gpu_platform *vopa_mpv_gpu_platform_native(void) { return &k_x11_platform; }
