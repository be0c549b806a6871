// The XCB, xcb-shape, EGL and OpenGL functions the X11 overlay uses, opened
// at run time: the module must load and its software paths run where none
// of these libraries exists.  The table is filled all at once or not at all.
#pragma once
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

// Each member has the name of the C function it points to, so a call reads like the plain one with
// g_x11 in front. The leading :: picks the global declaration over the member of the same name,
// and decltype takes only its type, so the module gets no link-time reference to the library. A
// new member also needs a line in the matching fill function.
struct vopa_mpv_x11_api {
  // Nonzero only in a completely filled table; the loader tests it to skip repeated work.
  int loaded;
  // The three handles stay open for as long as the table is in use, since the pointers below lead
  // into these libraries.
  void *xcb_lib;
  void *shape_lib;
  void *egl_lib;

  // XCB.
  decltype(&::xcb_connect) xcb_connect;
  decltype(&::xcb_disconnect) xcb_disconnect;
  // xcb_connect returns a non-null connection even when it fails, so this is the test for success.
  decltype(&::xcb_connection_has_error) xcb_connection_has_error;
  // Being readable is not the whole story: XCB may already have read events into its own queue
  // while waiting for a reply, so polling this descriptor alone can miss them.
  decltype(&::xcb_get_file_descriptor) xcb_get_file_descriptor;
  decltype(&::xcb_get_setup) xcb_get_setup;
  decltype(&::xcb_setup_roots_iterator) xcb_setup_roots_iterator;
  decltype(&::xcb_screen_next) xcb_screen_next;
  decltype(&::xcb_screen_allowed_depths_iterator) xcb_screen_allowed_depths_iterator;
  decltype(&::xcb_depth_next) xcb_depth_next;
  decltype(&::xcb_depth_visuals_iterator) xcb_depth_visuals_iterator;
  decltype(&::xcb_visualtype_next) xcb_visualtype_next;
  decltype(&::xcb_generate_id) xcb_generate_id;
  // Requests sit in a client-side buffer until a flush or a wait for a reply sends them.
  decltype(&::xcb_flush) xcb_flush;
  // Takes the cookie of a _checked request and waits for its outcome: null means success,
  // otherwise an error the caller frees.
  decltype(&::xcb_request_check) xcb_request_check;
  // Returns null at once when no event is waiting; an event it returns is freed by the caller.
  decltype(&::xcb_poll_for_event) xcb_poll_for_event;
  // The result belongs to XCB's cache and must not be freed.
  decltype(&::xcb_get_extension_data) xcb_get_extension_data;
  decltype(&::xcb_create_window) xcb_create_window;
  decltype(&::xcb_create_window_checked) xcb_create_window_checked;
  decltype(&::xcb_destroy_window) xcb_destroy_window;
  decltype(&::xcb_destroy_window_checked) xcb_destroy_window_checked;
  decltype(&::xcb_map_window) xcb_map_window;
  decltype(&::xcb_map_window_checked) xcb_map_window_checked;
  decltype(&::xcb_unmap_window) xcb_unmap_window;
  decltype(&::xcb_unmap_window_checked) xcb_unmap_window_checked;
  decltype(&::xcb_reparent_window) xcb_reparent_window;
  decltype(&::xcb_reparent_window_checked) xcb_reparent_window_checked;
  decltype(&::xcb_configure_window) xcb_configure_window;
  decltype(&::xcb_configure_window_checked) xcb_configure_window_checked;
  decltype(&::xcb_change_window_attributes) xcb_change_window_attributes;
  decltype(&::xcb_change_window_attributes_checked) xcb_change_window_attributes_checked;
  decltype(&::xcb_create_colormap) xcb_create_colormap;
  decltype(&::xcb_free_colormap) xcb_free_colormap;
  decltype(&::xcb_get_window_attributes) xcb_get_window_attributes;
  // The _reply functions block until the answer arrives and return null on an error; the caller
  // releases the result with free. Sending several requests before reading the first reply saves
  // round trips, as the placement's window walk does.
  decltype(&::xcb_get_window_attributes_reply) xcb_get_window_attributes_reply;
  decltype(&::xcb_get_geometry) xcb_get_geometry;
  decltype(&::xcb_get_geometry_reply) xcb_get_geometry_reply;
  decltype(&::xcb_query_tree) xcb_query_tree;
  decltype(&::xcb_query_tree_reply) xcb_query_tree_reply;
  // Points into the reply, so the ids must be copied out before the reply is freed.
  decltype(&::xcb_query_tree_children) xcb_query_tree_children;
  decltype(&::xcb_query_tree_children_length) xcb_query_tree_children_length;
  decltype(&::xcb_translate_coordinates) xcb_translate_coordinates;
  decltype(&::xcb_translate_coordinates_reply) xcb_translate_coordinates_reply;
  decltype(&::xcb_intern_atom) xcb_intern_atom;
  decltype(&::xcb_intern_atom_reply) xcb_intern_atom_reply;
  decltype(&::xcb_get_property) xcb_get_property;
  decltype(&::xcb_get_property_reply) xcb_get_property_reply;
  // Also points into the reply, and the data has no terminating NUL, so text has to be copied with
  // one added.
  decltype(&::xcb_get_property_value) xcb_get_property_value;
  // Counts bytes, not items: one 32-bit value gives 4.
  decltype(&::xcb_get_property_value_length) xcb_get_property_value_length;
  decltype(&::xcb_change_property) xcb_change_property;
  decltype(&::xcb_get_input_focus) xcb_get_input_focus;
  decltype(&::xcb_get_input_focus_reply) xcb_get_input_focus_reply;

  // xcb-shape.
  xcb_extension_t *xcb_shape_id;
  decltype(&::xcb_shape_rectangles) xcb_shape_rectangles;
  decltype(&::xcb_shape_rectangles_checked) xcb_shape_rectangles_checked;
  decltype(&::xcb_shape_select_input) xcb_shape_select_input;
  decltype(&::xcb_shape_get_rectangles) xcb_shape_get_rectangles;
  decltype(&::xcb_shape_get_rectangles_reply) xcb_shape_get_rectangles_reply;

  // EGL.
  decltype(&::eglGetProcAddress) eglGetProcAddress;
  decltype(&::eglGetError) eglGetError;
  decltype(&::eglQueryString) eglQueryString;
  // The display comes from an explicit platform and native connection rather than from a guess by
  // the library.
  decltype(&::eglGetPlatformDisplay) eglGetPlatformDisplay;
  decltype(&::eglInitialize) eglInitialize;
  decltype(&::eglTerminate) eglTerminate;
  decltype(&::eglBindAPI) eglBindAPI;
  decltype(&::eglChooseConfig) eglChooseConfig;
  decltype(&::eglGetConfigAttrib) eglGetConfigAttrib;
  decltype(&::eglCreateContext) eglCreateContext;
  decltype(&::eglDestroyContext) eglDestroyContext;
  // The binding is per thread, so drawing has to happen on the thread that made the context
  // current.
  decltype(&::eglMakeCurrent) eglMakeCurrent;
  decltype(&::eglGetCurrentContext) eglGetCurrentContext;
  decltype(&::eglCreatePlatformWindowSurface) eglCreatePlatformWindowSurface;
  decltype(&::eglDestroySurface) eglDestroySurface;
  decltype(&::eglSwapBuffers) eglSwapBuffers;
  // Acts on the surface current on the calling thread, so eglMakeCurrent has to come first.
  decltype(&::eglSwapInterval) eglSwapInterval;
  decltype(&::eglReleaseThread) eglReleaseThread;

  // OpenGL, resolved through eglGetProcAddress.
  decltype(&::glGetIntegerv) glGetIntegerv;
  decltype(&::glGenTextures) glGenTextures;
  decltype(&::glBindTexture) glBindTexture;
  decltype(&::glTexParameteri) glTexParameteri;
  decltype(&::glTexImage2D) glTexImage2D;
  decltype(&::glDeleteTextures) glDeleteTextures;
  decltype(&::glPixelStorei) glPixelStorei;
  decltype(&::glReadPixels) glReadPixels;
  decltype(&::glFinish) glFinish;
  // These use the PFN types because glext.h declares the prototypes only when GL_GLEXT_PROTOTYPES
  // is defined, so decltype might find no function to name.
  PFNGLGENFRAMEBUFFERSPROC glGenFramebuffers;
  PFNGLBINDFRAMEBUFFERPROC glBindFramebuffer;
  PFNGLFRAMEBUFFERTEXTURE2DPROC glFramebufferTexture2D;
  PFNGLCHECKFRAMEBUFFERSTATUSPROC glCheckFramebufferStatus;
  PFNGLDELETEFRAMEBUFFERSPROC glDeleteFramebuffers;
};

// Call through it only after vopa_mpv_x11_ensure_loaded has returned 1; before that its pointers
// are null.
extern vopa_mpv_x11_api g_x11;

// 1 when the table is filled (now or earlier).  Thread-safe; a failed
// attempt closes what it opened and is tried again on the next call.
int vopa_mpv_x11_ensure_loaded(void);
