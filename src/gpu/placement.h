// Placing the overlay over an Emacs frame: which of the application's
// windows is the frame, where in its content view the picture goes, and
// whether anything has to change.  The logic sees windows only through the
// facts below and changes the view only through the operations below, so
// it runs the same over the X11 windows and over a test's tables.
#pragma once
#include <cstddef>
#include <cstdint>

struct vopa_mpv_gpu;

// One of the application's windows as the placement sees it.
struct vopa_mpv_gpu_window_facts {
  uint64_t window;        // the platform's id of the window, not 0
  uint64_t content_view;  // the view a picture is laid into; 0: none
  bool has_parent;        // a child window (a child frame)
  bool visible;
  bool miniaturized;
  // Frame origin and height in screen points, origin at the bottom-left,
  // y growing upward.
  double origin_x, origin_y, height;
  double content_w, content_h;  // size of the content view, points
  bool flipped;       // the content view's origin is its top-left corner
  const char *title;  // null: none
  bool key;           // the window that has the keyboard focus
  double scale;       // points to pixels; not above 0: unknown
};

// The application's windows, in the order the search goes through them.
struct vopa_mpv_gpu_window_list {
  bool has_app;  // false: there is no application to ask
  const vopa_mpv_gpu_window_facts *windows;
  size_t count;
  double screen_h;  // height of the first screen, 0 when there is none
};

// What Lisp asked for.
struct vopa_mpv_gpu_place_request {
  uint64_t window_id;  // read, and consulted by no step
  const char *title;   // null or empty: no title
  bool child_window;
  bool show;
  double frame_x, frame_y, frame_w, frame_h;
  double rect_x, rect_y, rect_w, rect_h;
};

// The view and transaction operations.  Every one acts on GPU's view.
struct vopa_mpv_gpu_view_ops {
  // Fills LIST; what it points to stays valid until release_windows.
  void (*list_windows)(vopa_mpv_gpu *gpu, vopa_mpv_gpu_window_list *list);
  void (*release_windows)(vopa_mpv_gpu *gpu, vopa_mpv_gpu_window_list *list);
  bool (*is_hidden)(vopa_mpv_gpu *gpu);
  void (*set_hidden)(vopa_mpv_gpu *gpu, bool hidden);
  // The content view the view sits in, 0 for none.
  uint64_t (*superview)(vopa_mpv_gpu *gpu);
  // Takes the view out of its superview, if any, and puts it into
  // CONTENT_VIEW above Emacs's own drawing.
  void (*reattach)(vopa_mpv_gpu *gpu, uint64_t content_view);
  void (*set_frame)(vopa_mpv_gpu *gpu, double x, double y, double w, double h);
  void (*set_scale)(vopa_mpv_gpu *gpu, double scale);
  // Changes between begin and commit appear together.
  void (*begin)(vopa_mpv_gpu *gpu);
  void (*commit)(vopa_mpv_gpu *gpu);
  // Sends what was committed now.
  void (*flush)(vopa_mpv_gpu *gpu);
  // Has the view draw the current frame at its new size, and flushes.
  void (*needs_display_flush)(vopa_mpv_gpu *gpu);
  // Before a placement: gives GPU a fresh view when the platform lost its
  // old one (null: views are never lost).
  void (*renew_lost_view)(vopa_mpv_gpu *gpu);
};

// Index into LIST of the window that REQ describes, or -1 for none.
ptrdiff_t vopa_mpv_gpu_choose_window(const vopa_mpv_gpu_window_list *list,
                                     const vopa_mpv_gpu_place_request *req);
// The view's frame y within WINDOW's content view for REQ's rectangle.
double vopa_mpv_gpu_content_y(const vopa_mpv_gpu_window_facts *window,
                              const vopa_mpv_gpu_place_request *req);
// Places, moves or hides GPU's view as REQ says.  true when the overlay
// now matches the request.  Runs on the overlay's task thread.
bool vopa_mpv_gpu_place(vopa_mpv_gpu *gpu, const vopa_mpv_gpu_view_ops *ops,
                        const vopa_mpv_gpu_place_request *req);

// The operations of this platform, or null where it has none.
const vopa_mpv_gpu_view_ops *vopa_mpv_gpu_view_ops_native(void);
// Tests: the operations the placement task uses from now on (null: the
// platform's own).
void vopa_mpv_gpu_view_ops_set(const vopa_mpv_gpu_view_ops *ops);
