// Which window is the Emacs frame, where the picture goes in it, and the
// smallest set of view changes that puts it there.
#include "gpu/placement.h"

#include <cmath>
#include <cstring>

#include "gpu/gpu_record.h"

namespace {

constexpr double k_min_rect_side = 1.0;
constexpr double k_min_content_side = 16.0;
constexpr double k_start_score = 1e18;
constexpr double k_title_bonus = -1000.0;
constexpr double k_key_bonus = -5.0;
constexpr double k_size_weight = 2.0;
constexpr double k_geometry_tolerance = 0.25;
constexpr double k_scale_tolerance = 0.01;

// Whether TEXT is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF): a title that is not has nothing to compare.
bool valid_utf8(const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != 0) {
    unsigned c = *p++;
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (more < 0)
      return false;
    uint32_t cp = more == 0 ? c : c & (0x3Fu >> more);
    for (int i = 0; i < more; i++, p++) {
      if ((*p & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (*p & 0x3Fu);
    }
    static const uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
  }
  return true;
}

bool too_small(const vopa_mpv_gpu_place_request *req) {
  return !(req->rect_w >= k_min_rect_side) || !(req->rect_h >= k_min_rect_side);
}

bool is_candidate(const vopa_mpv_gpu_window_facts *w, bool child_window) {
  return w->content_view != 0 && w->has_parent == child_window && (w->visible || w->miniaturized) &&
         w->content_w >= k_min_content_side && w->content_h >= k_min_content_side;
}

double score(const vopa_mpv_gpu_window_facts *w, double screen_h, const vopa_mpv_gpu_place_request *req,
             bool has_title) {
  double top = screen_h > 0 ? screen_h - (w->origin_y + w->height) : w->origin_y;
  double s = std::fabs(top - req->frame_y) +
             (std::fabs(w->origin_x - req->frame_x) + (k_size_weight * std::fabs(w->content_w - req->frame_w) +
                                                       k_size_weight * std::fabs(w->content_h - req->frame_h)));
  if (has_title && w->title != nullptr && std::strcmp(w->title, req->title) == 0)
    s += k_title_bonus;
  if (w->key)
    s += k_key_bonus;
  return s;
}

ptrdiff_t fallback(const vopa_mpv_gpu_window_list *list) {
  for (size_t i = 0; i < list->count; i++)
    if (list->windows[i].key)
      return static_cast<ptrdiff_t>(i);
  return 0;
}

// Marks the overlay not shown and hides its view if it is not hidden yet.
void hide(vopa_mpv_gpu *gpu, const vopa_mpv_gpu_view_ops *ops, bool flush) {
  gpu->shown.store(0, std::memory_order_release);
  if (ops->is_hidden(gpu))
    return;
  ops->begin(gpu);
  ops->set_hidden(gpu, true);
  ops->commit(gpu);
  if (flush)
    ops->flush(gpu);
}

// The view's frame in its content view's coordinates.
struct view_frame {
  double x, y, w, h;
};

// FRAME cut to what WINDOW's content view can show, which clips its
// children.  A view drawn beyond it would cost a drawing surface and a
// render of the full size asked for, however large.  false when nothing
// of it is left (or it is not a rectangle of numbers at all).
bool clip_to_content(const vopa_mpv_gpu_window_facts *window, view_frame *frame) {
  double left = std::fmax(frame->x, 0.0);
  double top = std::fmax(frame->y, 0.0);
  double right = std::fmin(frame->x + frame->w, window->content_w);
  double bottom = std::fmin(frame->y + frame->h, window->content_h);
  if (!std::isfinite(frame->x) || !std::isfinite(frame->y) || !(right - left >= k_min_rect_side) ||
      !(bottom - top >= k_min_rect_side))
    return false;
  *frame = view_frame{left, top, right - left, bottom - top};
  return true;
}

bool unchanged(const vopa_mpv_gpu *gpu, const view_frame *f, double scale) {
  return gpu->has_geometry && std::fabs(gpu->last_x - f->x) <= k_geometry_tolerance &&
         std::fabs(gpu->last_y - f->y) <= k_geometry_tolerance &&
         std::fabs(gpu->last_w - f->w) <= k_geometry_tolerance &&
         std::fabs(gpu->last_h - f->h) <= k_geometry_tolerance &&
         std::fabs(gpu->last_scale - scale) <= k_scale_tolerance;
}

// Puts the view at its new place in one transaction and remembers it.
void apply(vopa_mpv_gpu *gpu, const vopa_mpv_gpu_view_ops *ops, const vopa_mpv_gpu_window_facts *window,
           bool reattach, const view_frame *f, double scale) {
  ops->begin(gpu);
  if (reattach) {
    ops->reattach(gpu, window->content_view);
    gpu->host_window = window->window;
  }
  ops->set_frame(gpu, f->x, f->y, f->w, f->h);
  ops->set_scale(gpu, scale);
  ops->set_hidden(gpu, false);
  ops->commit(gpu);
  gpu->last_x = f->x;
  gpu->last_y = f->y;
  gpu->last_w = f->w;
  gpu->last_h = f->h;
  gpu->last_scale = scale;
  gpu->has_geometry = true;
  gpu->redraw_wanted.store(1, std::memory_order_release);
  ops->needs_display_flush(gpu);
}

// The placement once the request passed the hide decision and LIST is read.
bool place_in(vopa_mpv_gpu *gpu, const vopa_mpv_gpu_view_ops *ops, const vopa_mpv_gpu_window_list *list,
              const vopa_mpv_gpu_place_request *req, bool was_shown) {
  if (!list->has_app || list->count == 0) {
    hide(gpu, ops, false);
    return false;
  }
  ptrdiff_t chosen = vopa_mpv_gpu_choose_window(list, req);
  if (chosen < 0 && !req->child_window)
    chosen = fallback(list);
  if (chosen < 0 || list->windows[chosen].content_view == 0) {
    hide(gpu, ops, false);
    return false;
  }
  const vopa_mpv_gpu_window_facts *window = &list->windows[chosen];
  view_frame frame{req->rect_x, vopa_mpv_gpu_content_y(window, req), req->rect_w, req->rect_h};
  // Wholly outside the window: nothing of it could be seen.
  if (!clip_to_content(window, &frame)) {
    hide(gpu, ops, true);
    return true;
  }
  double scale = window->scale > 0 ? window->scale : 1.0;
  bool reattach = gpu->host_window != window->window || ops->superview(gpu) != window->content_view;
  gpu->shown.store(1, std::memory_order_release);
  if (!reattach && was_shown && unchanged(gpu, &frame, scale) && !ops->is_hidden(gpu))
    return true;
  apply(gpu, ops, window, reattach, &frame, scale);
  return true;
}

}  // namespace

ptrdiff_t vopa_mpv_gpu_choose_window(const vopa_mpv_gpu_window_list *list, const vopa_mpv_gpu_place_request *req) {
  bool has_title = req->title != nullptr && req->title[0] != '\0' && valid_utf8(req->title);
  ptrdiff_t best = -1;
  double best_score = k_start_score;
  for (size_t i = 0; i < list->count; i++) {
    const vopa_mpv_gpu_window_facts *w = &list->windows[i];
    if (!is_candidate(w, req->child_window))
      continue;
    double s = score(w, list->screen_h, req, has_title);
    if (s < best_score) {
      best = static_cast<ptrdiff_t>(i);
      best_score = s;
    }
  }
  return best;
}

double vopa_mpv_gpu_content_y(const vopa_mpv_gpu_window_facts *window, const vopa_mpv_gpu_place_request *req) {
  if (window->flipped)
    return req->rect_y;
  return (window->content_h - req->rect_y) - req->rect_h;
}

bool vopa_mpv_gpu_place(vopa_mpv_gpu *gpu, const vopa_mpv_gpu_view_ops *ops, const vopa_mpv_gpu_place_request *req) {
  if (gpu == nullptr || ops == nullptr || gpu->destroyed.load(std::memory_order_acquire) == 1)
    return false;
  if (gpu->view == nullptr || gpu->layer == nullptr)
    return false;
  bool was_shown = gpu->shown.load(std::memory_order_acquire) == 1;
  if (too_small(req) || !req->show) {
    hide(gpu, ops, true);
    return true;
  }
  vopa_mpv_gpu_window_list list{};
  ops->list_windows(gpu, &list);
  bool placed = place_in(gpu, ops, &list, req, was_shown);
  ops->release_windows(gpu, &list);
  return placed;
}
