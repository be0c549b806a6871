/*
 * Opens libxcb, libxcb-shape and libEGL at run time and resolves the functions the overlay calls
 * into one global table. The XCB, shape and EGL entries come from dlsym, and the OpenGL ones from
 * the eglGetProcAddress just found, so EGL has to be filled before OpenGL. Everything goes into a
 * local table first and is copied to the global one only when each lookup has succeeded. One
 * missing library or symbol therefore fails the whole load and leaves the global table untouched.
 */
#include "gpu/x11_api.h"

#include <dlfcn.h>

#include <mutex>

// Static storage starts zeroed, so the loaded flag is 0 and the pointers are null until a load
// succeeds.
vopa_mpv_x11_api g_x11;

namespace {

// Serialises loading only. Code that calls through the table takes no lock, so it must run after a
// successful load.
std::mutex g_x11_load_mutex;

// Fn is deduced from the table member, so the cast follows the type declared there; a null result
// is reported as a missing symbol.
template <typename Fn>
bool vopa_mpv_x11_sym(void *lib, const char *name, Fn &slot) {
  slot = reinterpret_cast<Fn>(dlsym(lib, name));
  return slot != nullptr;
}

// OpenGL names come from EGL, which serves core and extension functions alike.
template <typename Fn>
bool vopa_mpv_x11_gl(const vopa_mpv_x11_api &t, const char *name, Fn &slot) {
  slot = reinterpret_cast<Fn>(t.eglGetProcAddress(name));
  return slot != nullptr;
}

// Each name once: the member and the symbol share it.
#define VOPA_X11_SYM(lib, name) (ok = ok && vopa_mpv_x11_sym(lib, #name, t.name))
// Both macros expect locals named t and ok. The && stops lookups after the first miss, so the
// remaining members stay null. For example, VOPA_X11_GL(glFinish) looks up "glFinish" and stores
// it in t.glFinish.
#define VOPA_X11_GL(name) (ok = ok && vopa_mpv_x11_gl(t, #name, t.name))

// Needs an open library handle, which the caller checks first. A function added to the table needs
// a line here too, or its member stays null while the load still reports success.
bool vopa_mpv_x11_fill_xcb(vopa_mpv_x11_api &t) {
  void *lib = t.xcb_lib;
  bool ok = true;
  VOPA_X11_SYM(lib, xcb_connect);
  VOPA_X11_SYM(lib, xcb_disconnect);
  VOPA_X11_SYM(lib, xcb_connection_has_error);
  VOPA_X11_SYM(lib, xcb_get_file_descriptor);
  VOPA_X11_SYM(lib, xcb_get_setup);
  VOPA_X11_SYM(lib, xcb_setup_roots_iterator);
  VOPA_X11_SYM(lib, xcb_screen_next);
  VOPA_X11_SYM(lib, xcb_screen_allowed_depths_iterator);
  VOPA_X11_SYM(lib, xcb_depth_next);
  VOPA_X11_SYM(lib, xcb_depth_visuals_iterator);
  VOPA_X11_SYM(lib, xcb_visualtype_next);
  VOPA_X11_SYM(lib, xcb_generate_id);
  VOPA_X11_SYM(lib, xcb_flush);
  VOPA_X11_SYM(lib, xcb_request_check);
  VOPA_X11_SYM(lib, xcb_poll_for_event);
  VOPA_X11_SYM(lib, xcb_get_extension_data);
  VOPA_X11_SYM(lib, xcb_create_window);
  // Errors of the _checked variants are fetched with xcb_request_check; those of the plain ones
  // arrive in the event queue.
  VOPA_X11_SYM(lib, xcb_create_window_checked);
  VOPA_X11_SYM(lib, xcb_destroy_window);
  VOPA_X11_SYM(lib, xcb_destroy_window_checked);
  VOPA_X11_SYM(lib, xcb_map_window);
  VOPA_X11_SYM(lib, xcb_map_window_checked);
  VOPA_X11_SYM(lib, xcb_unmap_window);
  VOPA_X11_SYM(lib, xcb_unmap_window_checked);
  VOPA_X11_SYM(lib, xcb_reparent_window);
  VOPA_X11_SYM(lib, xcb_reparent_window_checked);
  VOPA_X11_SYM(lib, xcb_configure_window);
  VOPA_X11_SYM(lib, xcb_configure_window_checked);
  VOPA_X11_SYM(lib, xcb_change_window_attributes);
  VOPA_X11_SYM(lib, xcb_change_window_attributes_checked);
  VOPA_X11_SYM(lib, xcb_create_colormap);
  VOPA_X11_SYM(lib, xcb_free_colormap);
  VOPA_X11_SYM(lib, xcb_get_window_attributes);
  VOPA_X11_SYM(lib, xcb_get_window_attributes_reply);
  VOPA_X11_SYM(lib, xcb_get_geometry);
  VOPA_X11_SYM(lib, xcb_get_geometry_reply);
  VOPA_X11_SYM(lib, xcb_query_tree);
  VOPA_X11_SYM(lib, xcb_query_tree_reply);
  VOPA_X11_SYM(lib, xcb_query_tree_children);
  VOPA_X11_SYM(lib, xcb_query_tree_children_length);
  VOPA_X11_SYM(lib, xcb_translate_coordinates);
  VOPA_X11_SYM(lib, xcb_translate_coordinates_reply);
  VOPA_X11_SYM(lib, xcb_intern_atom);
  VOPA_X11_SYM(lib, xcb_intern_atom_reply);
  VOPA_X11_SYM(lib, xcb_get_property);
  VOPA_X11_SYM(lib, xcb_get_property_reply);
  VOPA_X11_SYM(lib, xcb_get_property_value);
  VOPA_X11_SYM(lib, xcb_get_property_value_length);
  VOPA_X11_SYM(lib, xcb_change_property);
  VOPA_X11_SYM(lib, xcb_get_input_focus);
  VOPA_X11_SYM(lib, xcb_get_input_focus_reply);
  return ok;
}

bool vopa_mpv_x11_fill_shape(vopa_mpv_x11_api &t) {
  void *lib = t.shape_lib;
  bool ok = true;
  // This symbol is a data object, not a function; the slot receives its address, the key that
  // xcb_get_extension_data takes.
  VOPA_X11_SYM(lib, xcb_shape_id);
  VOPA_X11_SYM(lib, xcb_shape_rectangles);
  VOPA_X11_SYM(lib, xcb_shape_rectangles_checked);
  VOPA_X11_SYM(lib, xcb_shape_select_input);
  VOPA_X11_SYM(lib, xcb_shape_get_rectangles);
  VOPA_X11_SYM(lib, xcb_shape_get_rectangles_reply);
  return ok;
}

bool vopa_mpv_x11_fill_egl(vopa_mpv_x11_api &t) {
  void *lib = t.egl_lib;
  bool ok = true;
  VOPA_X11_SYM(lib, eglGetProcAddress);
  VOPA_X11_SYM(lib, eglGetError);
  VOPA_X11_SYM(lib, eglQueryString);
  // This and eglCreatePlatformWindowSurface are EGL 1.5 entry points, so a libEGL that does not
  // export them fails the load.
  VOPA_X11_SYM(lib, eglGetPlatformDisplay);
  VOPA_X11_SYM(lib, eglInitialize);
  VOPA_X11_SYM(lib, eglTerminate);
  VOPA_X11_SYM(lib, eglBindAPI);
  VOPA_X11_SYM(lib, eglChooseConfig);
  VOPA_X11_SYM(lib, eglGetConfigAttrib);
  VOPA_X11_SYM(lib, eglCreateContext);
  VOPA_X11_SYM(lib, eglDestroyContext);
  VOPA_X11_SYM(lib, eglMakeCurrent);
  VOPA_X11_SYM(lib, eglGetCurrentContext);
  VOPA_X11_SYM(lib, eglCreatePlatformWindowSurface);
  VOPA_X11_SYM(lib, eglDestroySurface);
  VOPA_X11_SYM(lib, eglSwapBuffers);
  VOPA_X11_SYM(lib, eglSwapInterval);
  VOPA_X11_SYM(lib, eglReleaseThread);
  return ok;
}

// Uses no library handle of its own: every lookup calls t.eglGetProcAddress, which must already be
// resolved.
bool vopa_mpv_x11_fill_gl(vopa_mpv_x11_api &t) {
  bool ok = true;
  VOPA_X11_GL(glGetIntegerv);
  VOPA_X11_GL(glGenTextures);
  VOPA_X11_GL(glBindTexture);
  VOPA_X11_GL(glTexParameteri);
  VOPA_X11_GL(glTexImage2D);
  VOPA_X11_GL(glDeleteTextures);
  VOPA_X11_GL(glPixelStorei);
  VOPA_X11_GL(glReadPixels);
  VOPA_X11_GL(glFinish);
  VOPA_X11_GL(glGenFramebuffers);
  VOPA_X11_GL(glBindFramebuffer);
  VOPA_X11_GL(glFramebufferTexture2D);
  VOPA_X11_GL(glCheckFramebufferStatus);
  VOPA_X11_GL(glDeleteFramebuffers);
  return ok;
}

#undef VOPA_X11_SYM
#undef VOPA_X11_GL

// Accepts a partly opened table by skipping null handles. The pointers in the table are dangling
// afterwards, so the caller has to discard it.
void vopa_mpv_x11_close(vopa_mpv_x11_api &t) {
  for (void *lib : {t.egl_lib, t.shape_lib, t.xcb_lib})
    if (lib != nullptr)
      dlclose(lib);
}

}  // namespace

int vopa_mpv_x11_ensure_loaded(void) {
  std::lock_guard<std::mutex> lock(g_x11_load_mutex);
  if (g_x11.loaded)
    return 1;
  // A local table keeps a failed attempt from leaving half-filled pointers in the global one.
  vopa_mpv_x11_api t{};
  t.xcb_lib = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
  t.shape_lib = dlopen("libxcb-shape.so.0", RTLD_LAZY | RTLD_LOCAL);
  t.egl_lib = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  // The order matters: handles are tested before any lookup uses them, and EGL is filled before
  // OpenGL. If only libEGL is absent, no symbol is looked up and the two XCB handles are closed
  // again.
  bool ok = t.xcb_lib != nullptr && t.shape_lib != nullptr && t.egl_lib != nullptr &&
            vopa_mpv_x11_fill_xcb(t) && vopa_mpv_x11_fill_shape(t) && vopa_mpv_x11_fill_egl(t) &&
            vopa_mpv_x11_fill_gl(t);
  if (!ok) {
    vopa_mpv_x11_close(t);
    return 0;
  }
  // Set before the copy, so the flag and the pointers reach the global table together. The
  // libraries then stay open, because the pointers lead into them.
  t.loaded = 1;
  g_x11 = t;
  return 1;
}
