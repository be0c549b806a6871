// The placement on X11.  The application's windows are the X windows that
// carry this process's id in _NET_WM_PID (Emacs's frames; a child frame's
// window sits inside its parent frame's); a frame's content view is its
// largest child window, the text area (the frame's `window-id'), whose
// origin is its top-left corner.  The host view is reparented into that
// text area at the bottom of its children: above Emacs's own drawing, below
// child frames and scroll bars.  Everything runs on the overlay's task
// thread, on the overlay's own XCB connection.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_record.h"
#include "gpu/placement.h"
#include "gpu/platform.h"
#include "gpu/platform_x11.h"
#include "module/alloc.h"

namespace {

// Windows nested deeper than this are not looked at.
constexpr int k_max_depth = 8;
// Outside this process's windows only top-level windows and their children
// (a window manager's frames) can be Emacs frames.
constexpr int k_foreign_depth = 2;
constexpr uint32_t k_title_max_words = 1024;
constexpr uint32_t k_iconic_state = 3;

struct x11_atoms {
  bool ready;
  xcb_atom_t net_wm_pid, net_wm_name, utf8_string, wm_state, net_active_window, resource_manager;
};
x11_atoms g_atoms;

// One of this process's windows found in the walk.
struct app_window {
  xcb_window_t window;
  bool has_parent;
  xcb_window_t *children;  // its direct children, for the content view
  int child_count;
};

// What list_windows hands the placement, freed by release_windows.
struct x11_listing {
  vopa_mpv_gpu_window_facts *facts;
  char **titles;
  size_t count;
};
x11_listing g_listing;

// The view's geometry change, sent at commit.
struct x11_pending {
  bool frame;
};
x11_pending g_pending;

xcb_connection_t *conn() { return vopa_mpv_x11_connection(); }

xcb_atom_t intern(const char *name) {
  xcb_intern_atom_cookie_t cookie = g_x11.xcb_intern_atom(conn(), 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t *reply = g_x11.xcb_intern_atom_reply(conn(), cookie, nullptr);
  xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

void ensure_atoms() {
  if (g_atoms.ready)
    return;
  g_atoms.net_wm_pid = intern("_NET_WM_PID");
  g_atoms.net_wm_name = intern("_NET_WM_NAME");
  g_atoms.utf8_string = intern("UTF8_STRING");
  g_atoms.wm_state = intern("WM_STATE");
  g_atoms.net_active_window = intern("_NET_ACTIVE_WINDOW");
  g_atoms.resource_manager = intern("RESOURCE_MANAGER");
  g_atoms.ready = true;
}

// The first 32-bit value of a property reply, or FALLBACK.
uint32_t first_card32(xcb_get_property_reply_t *prop, uint32_t fallback) {
  if (prop == nullptr || prop->format != 32 || g_x11.xcb_get_property_value_length(prop) < 4)
    return fallback;
  uint32_t value;
  std::memcpy(&value, g_x11.xcb_get_property_value(prop), 4);
  return value;
}

// A NUL-terminated copy of an 8-bit property's text, or null.
char *property_text(xcb_get_property_reply_t *prop) {
  if (prop == nullptr || prop->format != 8)
    return nullptr;
  int len = g_x11.xcb_get_property_value_length(prop);
  char *text = static_cast<char *>(vopa_mpv_alloc(static_cast<size_t>(len) + 1));
  if (text == nullptr)
    return nullptr;
  std::memcpy(text, g_x11.xcb_get_property_value(prop), static_cast<size_t>(len));
  text[len] = '\0';
  return text;
}

xcb_get_property_cookie_t ask_property(xcb_window_t window, xcb_atom_t atom, xcb_atom_t type, uint32_t words) {
  return g_x11.xcb_get_property(conn(), 0, window, atom, type, 0, words);
}

xcb_get_property_reply_t *property_reply(xcb_get_property_cookie_t cookie) {
  return g_x11.xcb_get_property_reply(conn(), cookie, nullptr);
}

// Points per pixel: GDK_SCALE when it is a positive number, else Xft.dpi
// over 96 from the root window's resources, else 1.
double backing_scale(xcb_window_t root) {
  const char *gdk = std::getenv("GDK_SCALE");
  if (gdk != nullptr && std::atof(gdk) > 0)
    return std::atof(gdk);
  xcb_get_property_reply_t *prop = property_reply(ask_property(root, g_atoms.resource_manager, XCB_ATOM_STRING, 16384));
  char *resources = property_text(prop);
  std::free(prop);
  double scale = 1;
  const char *dpi = resources != nullptr ? std::strstr(resources, "Xft.dpi:") : nullptr;
  if (dpi != nullptr && std::atof(dpi + 8) > 0)
    scale = std::atof(dpi + 8) / 96.0;
  vopa_mpv_free(resources);
  return scale;
}

// A growable array of app windows.
struct app_set {
  app_window *items;
  size_t count, cap;
};

bool app_set_add(app_set *set, xcb_window_t window, bool has_parent, xcb_query_tree_reply_t *tree) {
  if (set->count == set->cap) {
    size_t cap = set->cap == 0 ? 8 : set->cap * 2;
    auto *items = static_cast<app_window *>(vopa_mpv_calloc(cap, sizeof(app_window)));
    if (items == nullptr)
      return false;
    if (set->count > 0)
      std::memcpy(items, set->items, set->count * sizeof(app_window));
    vopa_mpv_free(set->items);
    set->items = items;
    set->cap = cap;
  }
  app_window *app = &set->items[set->count];
  *app = app_window{window, has_parent, nullptr, 0};
  int n = tree != nullptr ? g_x11.xcb_query_tree_children_length(tree) : 0;
  if (n > 0) {
    app->children = static_cast<xcb_window_t *>(vopa_mpv_alloc(static_cast<size_t>(n) * sizeof(xcb_window_t)));
    if (app->children == nullptr)
      return false;
    std::memcpy(app->children, g_x11.xcb_query_tree_children(tree), static_cast<size_t>(n) * sizeof(xcb_window_t));
    app->child_count = n;
  }
  set->count++;
  return true;
}

void app_set_free(app_set *set) {
  for (size_t i = 0; i < set->count; i++)
    vopa_mpv_free(set->items[i].children);
  vopa_mpv_free(set->items);
  *set = app_set{};
}

// One level of the walk: windows and, for each, whether it lies inside one
// of this process's windows.
struct walk_level {
  xcb_window_t *windows;
  bool *inside;
  size_t count;
};

void walk_level_free(walk_level *level) {
  vopa_mpv_free(level->windows);
  vopa_mpv_free(level->inside);
  *level = walk_level{};
}

bool walk_level_alloc(walk_level *level, size_t count) {
  level->windows = static_cast<xcb_window_t *>(vopa_mpv_calloc(count > 0 ? count : 1, sizeof(xcb_window_t)));
  level->inside = static_cast<bool *>(vopa_mpv_calloc(count > 0 ? count : 1, sizeof(bool)));
  level->count = 0;
  return level->windows != nullptr && level->inside != nullptr;
}

// Asks for every window's _NET_WM_PID and children at once, records this
// process's windows in APPS and fills NEXT with the windows to visit next.
bool walk_step(const walk_level *level, int depth, app_set *apps, walk_level *next) {
  size_t n = level->count;
  auto *pids = static_cast<xcb_get_property_cookie_t *>(vopa_mpv_calloc(n, sizeof(xcb_get_property_cookie_t)));
  auto *trees = static_cast<xcb_query_tree_cookie_t *>(vopa_mpv_calloc(n, sizeof(xcb_query_tree_cookie_t)));
  auto *replies = static_cast<xcb_query_tree_reply_t **>(vopa_mpv_calloc(n, sizeof(xcb_query_tree_reply_t *)));
  auto *is_app = static_cast<bool *>(vopa_mpv_calloc(n, sizeof(bool)));
  bool asked = pids != nullptr && trees != nullptr && replies != nullptr && is_app != nullptr;
  bool ok = asked;
  uint32_t pid = static_cast<uint32_t>(getpid());
  size_t total = 0;
  for (size_t i = 0; asked && i < n; i++) {
    pids[i] = ask_property(level->windows[i], g_atoms.net_wm_pid, XCB_ATOM_CARDINAL, 1);
    trees[i] = g_x11.xcb_query_tree(conn(), level->windows[i]);
  }
  // Every reply asked for is read, also after a failure: XCB would keep
  // an unread one queued for good.
  for (size_t i = 0; asked && i < n; i++) {
    xcb_get_property_reply_t *prop = property_reply(pids[i]);
    is_app[i] = first_card32(prop, 0) == pid;
    std::free(prop);
    replies[i] = g_x11.xcb_query_tree_reply(conn(), trees[i], nullptr);
    if (ok && is_app[i] && !app_set_add(apps, level->windows[i], level->inside[i], replies[i]))
      ok = false;
    bool descend = is_app[i] || level->inside[i] || depth < k_foreign_depth;
    if (descend && replies[i] != nullptr)
      total += static_cast<size_t>(g_x11.xcb_query_tree_children_length(replies[i]));
  }
  ok = ok && walk_level_alloc(next, total);
  for (size_t i = 0; ok && i < n; i++) {
    bool descend = is_app[i] || level->inside[i] || depth < k_foreign_depth;
    if (!descend || replies[i] == nullptr)
      continue;
    int count = g_x11.xcb_query_tree_children_length(replies[i]);
    xcb_window_t *children = g_x11.xcb_query_tree_children(replies[i]);
    for (int c = 0; c < count; c++) {
      next->windows[next->count] = children[c];
      next->inside[next->count] = is_app[i] || level->inside[i];
      next->count++;
    }
  }
  for (size_t i = 0; replies != nullptr && i < n; i++)
    std::free(replies[i]);
  vopa_mpv_free(is_app);
  vopa_mpv_free(replies);
  vopa_mpv_free(trees);
  vopa_mpv_free(pids);
  return ok;
}

// This process's windows, in stacking order, parents before children.
bool find_app_windows(xcb_window_t root, app_set *apps) {
  walk_level level{};
  if (!walk_level_alloc(&level, 1))
    return false;
  level.windows[0] = root;
  level.count = 1;
  bool ok = true;
  for (int depth = 0; ok && level.count > 0 && depth <= k_max_depth; depth++) {
    walk_level next{};
    ok = walk_step(&level, depth, apps, &next);
    walk_level_free(&level);
    level = next;
  }
  walk_level_free(&level);
  return ok;
}

// The requests for one app window's facts, sent together.
struct fact_cookies {
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t position;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_property_cookie_t wm_state, net_name, name;
  xcb_get_geometry_cookie_t *children;
};

void ask_facts(const app_window *app, xcb_window_t root, fact_cookies *c) {
  c->geometry = g_x11.xcb_get_geometry(conn(), app->window);
  c->position = g_x11.xcb_translate_coordinates(conn(), app->window, root, 0, 0);
  c->attributes = g_x11.xcb_get_window_attributes(conn(), app->window);
  c->wm_state = ask_property(app->window, g_atoms.wm_state, g_atoms.wm_state, 2);
  c->net_name = ask_property(app->window, g_atoms.net_wm_name, g_atoms.utf8_string, k_title_max_words);
  c->name = ask_property(app->window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, k_title_max_words);
  c->children = static_cast<xcb_get_geometry_cookie_t *>(
      vopa_mpv_calloc(app->child_count > 0 ? static_cast<size_t>(app->child_count) : 1, sizeof(*c->children)));
  for (int i = 0; c->children != nullptr && i < app->child_count; i++)
    c->children[i] = g_x11.xcb_get_geometry(conn(), app->children[i]);
}

// The content view: the largest child window.
void read_content_view(const app_window *app, fact_cookies *c, vopa_mpv_gpu_window_facts *f, double scale) {
  double best_area = 0;
  for (int i = 0; c->children != nullptr && i < app->child_count; i++) {
    xcb_get_geometry_reply_t *g = g_x11.xcb_get_geometry_reply(conn(), c->children[i], nullptr);
    if (g != nullptr && double(g->width) * g->height > best_area) {
      best_area = double(g->width) * g->height;
      f->content_view = app->children[i];
      f->content_w = g->width / scale;
      f->content_h = g->height / scale;
    }
    std::free(g);
  }
  vopa_mpv_free(c->children);
}

char *read_title(fact_cookies *c) {
  xcb_get_property_reply_t *net_name = property_reply(c->net_name);
  xcb_get_property_reply_t *name = property_reply(c->name);
  char *title = property_text(net_name);
  if (title == nullptr)
    title = property_text(name);
  std::free(net_name);
  std::free(name);
  return title;
}

void read_facts(const app_window *app, fact_cookies *c, double screen_h, double scale,
                vopa_mpv_gpu_window_facts *f, char **title) {
  *f = vopa_mpv_gpu_window_facts{};
  f->window = app->window;
  f->has_parent = app->has_parent;
  f->flipped = true;
  f->scale = scale;
  xcb_get_geometry_reply_t *g = g_x11.xcb_get_geometry_reply(conn(), c->geometry, nullptr);
  xcb_translate_coordinates_reply_t *pos = g_x11.xcb_translate_coordinates_reply(conn(), c->position, nullptr);
  xcb_get_window_attributes_reply_t *attr = g_x11.xcb_get_window_attributes_reply(conn(), c->attributes, nullptr);
  xcb_get_property_reply_t *state = property_reply(c->wm_state);
  double height = g != nullptr ? g->height / scale : 0;
  double top = pos != nullptr ? pos->dst_y / scale : 0;
  f->origin_x = pos != nullptr ? pos->dst_x / scale : 0;
  f->height = height;
  // Bottom-up, as the score expects: it turns it back into the top edge.
  f->origin_y = screen_h > 0 ? screen_h - (top + height) : top;
  f->visible = attr != nullptr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
  f->miniaturized = first_card32(state, 0) == k_iconic_state;
  std::free(g);
  std::free(pos);
  std::free(attr);
  std::free(state);
  *title = read_title(c);
  f->title = *title;
  read_content_view(app, c, f, scale);
}

// The window with the keyboard focus: _NET_ACTIVE_WINDOW, else the input
// focus, which GTK keeps on a small child of the frame's window.
void mark_key(xcb_window_t root, const app_set *apps, vopa_mpv_gpu_window_facts *facts) {
  xcb_get_property_reply_t *prop = property_reply(ask_property(root, g_atoms.net_active_window, XCB_ATOM_WINDOW, 1));
  xcb_window_t active = first_card32(prop, XCB_WINDOW_NONE);
  std::free(prop);
  if (active == XCB_WINDOW_NONE) {
    xcb_get_input_focus_reply_t *focus =
        g_x11.xcb_get_input_focus_reply(conn(), g_x11.xcb_get_input_focus(conn()), nullptr);
    active = focus != nullptr ? focus->focus : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
    std::free(focus);
  }
  for (size_t i = 0; i < apps->count; i++) {
    bool key = apps->items[i].window == active;
    for (int c = 0; !key && c < apps->items[i].child_count; c++)
      key = apps->items[i].children[c] == active;
    facts[i].key = key;
  }
}

bool fill_listing(const app_set *apps, xcb_window_t root, double screen_h, double scale) {
  size_t n = apps->count;
  g_listing.facts = static_cast<vopa_mpv_gpu_window_facts *>(vopa_mpv_calloc(n, sizeof(vopa_mpv_gpu_window_facts)));
  g_listing.titles = static_cast<char **>(vopa_mpv_calloc(n, sizeof(char *)));
  auto *cookies = static_cast<fact_cookies *>(vopa_mpv_calloc(n, sizeof(fact_cookies)));
  bool ok = g_listing.facts != nullptr && g_listing.titles != nullptr && cookies != nullptr;
  for (size_t i = 0; ok && i < n; i++)
    ask_facts(&apps->items[i], root, &cookies[i]);
  for (size_t i = 0; ok && i < n; i++)
    read_facts(&apps->items[i], &cookies[i], screen_h, scale, &g_listing.facts[i], &g_listing.titles[i]);
  if (ok) {
    mark_key(root, apps, g_listing.facts);
    g_listing.count = n;
  }
  vopa_mpv_free(cookies);
  return ok;
}

void x11_release_windows(vopa_mpv_gpu *, vopa_mpv_gpu_window_list *list) {
  for (size_t i = 0; g_listing.titles != nullptr && i < g_listing.count; i++)
    vopa_mpv_free(g_listing.titles[i]);
  vopa_mpv_free(g_listing.titles);
  vopa_mpv_free(g_listing.facts);
  g_listing = x11_listing{};
  *list = vopa_mpv_gpu_window_list{};
}

// A view whose window the server destroyed (with the Emacs frame it was
// in) gets a fresh window and surface, hidden and in no frame.
void x11_renew_lost_view(vopa_mpv_gpu *gpu) {
  vopa_mpv_gpu_host *old = gpu->view;
  if (old == nullptr || conn() == nullptr)
    return;
  xcb_get_geometry_reply_t *g =
      g_x11.xcb_get_geometry_reply(conn(), g_x11.xcb_get_geometry(conn(), old->window), nullptr);
  bool lost = old->gone || g == nullptr;
  std::free(g);
  if (!lost)
    return;
  old->gone = true;
  const vopa_mpv_gpu_platform *platform = vopa_mpv_gpu_platform_get();
  pthread_mutex_lock(&gpu->ctx_lock);
  platform->clear_current();
  platform->release_view(old);
  gpu->view = nullptr;
  gpu->layer = nullptr;
  gpu->host_window = 0;
  vopa_mpv_gpu_host *view = platform->create_view(gpu, gpu->config);
  void *layer = view != nullptr ? platform->view_layer(view) : nullptr;
  if (layer == nullptr && view != nullptr)
    platform->release_view(view);
  if (layer != nullptr) {
    gpu->view = view;
    gpu->layer = layer;
    if (platform->make_current(gpu->gl_ctx, layer))
      platform->set_swap_interval_0(gpu->gl_ctx, layer);
  }
  pthread_mutex_unlock(&gpu->ctx_lock);
}

void x11_list_windows(vopa_mpv_gpu *, vopa_mpv_gpu_window_list *list) {
  *list = vopa_mpv_gpu_window_list{};
  xcb_screen_t *screen = vopa_mpv_x11_screen();
  if (conn() == nullptr || screen == nullptr)
    return;
  ensure_atoms();
  double scale = backing_scale(screen->root);
  double screen_h = screen->height_in_pixels / scale;
  app_set apps{};
  if (find_app_windows(screen->root, &apps) && fill_listing(&apps, screen->root, screen_h, scale)) {
    list->has_app = true;
    list->windows = g_listing.facts;
    list->count = g_listing.count;
    list->screen_h = screen_h;
  }
  app_set_free(&apps);
}

bool x11_is_hidden(vopa_mpv_gpu *gpu) {
  xcb_get_window_attributes_reply_t *attr = g_x11.xcb_get_window_attributes_reply(
      conn(), g_x11.xcb_get_window_attributes(conn(), gpu->view->window), nullptr);
  bool hidden = attr == nullptr || attr->map_state == XCB_MAP_STATE_UNMAPPED;
  std::free(attr);
  return hidden;
}

void x11_set_hidden(vopa_mpv_gpu *gpu, bool hidden) {
  if (hidden)
    g_x11.xcb_unmap_window(conn(), gpu->view->window);
  else
    g_x11.xcb_map_window(conn(), gpu->view->window);
}

uint64_t x11_superview(vopa_mpv_gpu *gpu) {
  xcb_query_tree_reply_t *tree =
      g_x11.xcb_query_tree_reply(conn(), g_x11.xcb_query_tree(conn(), gpu->view->window), nullptr);
  uint64_t parent = tree != nullptr && tree->parent != tree->root ? tree->parent : 0;
  std::free(tree);
  return parent;
}

int32_t pixels(double points, double scale) { return vopa_mpv_gpu_pixels(points, scale); }

void x11_reattach(vopa_mpv_gpu *gpu, uint64_t content_view) {
  vopa_mpv_gpu_host *view = gpu->view;
  g_x11.xcb_reparent_window(conn(), view->window, static_cast<xcb_window_t>(content_view),
                            static_cast<int16_t>(pixels(view->x, view->scale)),
                            static_cast<int16_t>(pixels(view->y, view->scale)));
  // The bottom of the text area's children: child frames stay above.
  uint32_t below = XCB_STACK_MODE_BELOW;
  g_x11.xcb_configure_window(conn(), view->window, XCB_CONFIG_WINDOW_STACK_MODE, &below);
}

void x11_set_frame(vopa_mpv_gpu *gpu, double x, double y, double w, double h) {
  vopa_mpv_gpu_host *view = gpu->view;
  view->x = x, view->y = y, view->width = w, view->height = h;
  g_pending.frame = true;
}

void x11_set_scale(vopa_mpv_gpu *gpu, double scale) {
  gpu->view->scale = scale;
  g_pending.frame = true;
}

void x11_begin(vopa_mpv_gpu *) { g_pending = x11_pending{}; }

void x11_commit(vopa_mpv_gpu *gpu) {
  vopa_mpv_gpu_host *view = gpu->view;
  if (g_pending.frame) {
    int32_t w = pixels(view->width, view->scale), h = pixels(view->height, view->scale);
    uint32_t values[] = {static_cast<uint32_t>(pixels(view->x, view->scale)),
                         static_cast<uint32_t>(pixels(view->y, view->scale)), static_cast<uint32_t>(w > 1 ? w : 1),
                         static_cast<uint32_t>(h > 1 ? h : 1)};
    g_x11.xcb_configure_window(conn(), view->window,
                               XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                   XCB_CONFIG_WINDOW_HEIGHT,
                               values);
  }
  g_pending = x11_pending{};
}

void x11_flush(vopa_mpv_gpu *) { g_x11.xcb_flush(conn()); }

// The draw runs in the display pass after this task, not while Emacs waits.
void x11_needs_display_flush(vopa_mpv_gpu *gpu) {
  vopa_mpv_gpu_request_display(gpu);
  g_x11.xcb_flush(conn());
}

const vopa_mpv_gpu_view_ops k_x11_view_ops = {
    x11_list_windows, x11_release_windows, x11_is_hidden, x11_set_hidden, x11_superview,           x11_reattach,
    x11_set_frame,    x11_set_scale,       x11_begin,     x11_commit,     x11_flush, x11_needs_display_flush,
    x11_renew_lost_view,
};

}  // namespace

// Only over the X11 platform's own views (a test may have chosen another),
// and only while its connection lives.
const vopa_mpv_gpu_view_ops *vopa_mpv_gpu_view_ops_native(void) {
  const vopa_mpv_gpu_platform *native = vopa_mpv_gpu_platform_native();
  bool ours = native != nullptr && vopa_mpv_gpu_platform_get() == native;
  return ours && conn() != nullptr ? &k_x11_view_ops : nullptr;
}
