/*
 * Stands in for the graphics platform and libmpv's render API: each fake answers from
 * g_fake.script, and most of them log their call and adjust a count of what is held.
 * gpu_fake_reset must come first, since it installs the tables and clears the state, and
 * gpu_fake_create then makes the record from g_fake_api. No lock guards g_fake, so a test waits
 * for the task thread with gpu_fake_settle, or runs on that thread, before it relies on the log.
 */
#include "gpu_fake.h"

#include <pthread.h>

#include <cerrno>

#include "gpu/gpu.h"

gpu_fake_state g_fake;

namespace {

// Distinct addresses stand for the platform's and libmpv's handles.
char k_config[2], k_context[1], k_layer[1], k_render_ctx[1], k_instance[1];
mpv_handle *const k_mpv = reinterpret_cast<mpv_handle *>(k_instance);

void note(const std::string &call) { g_fake.calls.push_back(call); }

// The record is stored only once gpu_fake_create returns, so a render context freed while creation
// unwinds is not checked.
void check_lock(void) {
  if (g_fake.gpu == nullptr)
    return;
  // Locked by anyone (the task thread here) makes trylock fail.
  if (pthread_mutex_trylock(&g_fake.gpu->ctx_lock) == 0) {
    // Stays false until the next reset, so one unlocked call among many is enough to show.
    g_fake.lock_held_always = false;
    // A successful trylock took the lock; keeping it would block the logic's next attempt to take
    // it.
    pthread_mutex_unlock(&g_fake.gpu->ctx_lock);
  }
}

// The platform.
int fake_available(void) {
  // Setting up the display leaves no log entry, so only this flag shows that it must be given
  // back.
  g_fake.display = true;
  return 1;
}

void *fake_choose_config(vopa_mpv_gpu_config_list list) {
  bool primary = list == VOPA_MPV_GPU_CONFIG_PRIMARY;
  note(primary ? "choose primary" : "choose fallback");
  // Set before the script is consulted: even a refused config leaves a display to release.
  g_fake.display = true;
  if (!(primary ? g_fake.script.primary_config : g_fake.script.fallback_config))
    return nullptr;
  g_fake.configs++;
  // With the primary refused, the log reads "choose primary", "choose fallback", the second
  // address is returned and configs is 1.
  return &k_config[primary ? 0 : 1];
}

void *fake_create_context(void *) {
  note("create context");
  g_fake.display = true;
  if (!g_fake.script.context)
    return nullptr;
  g_fake.contexts++;
  return k_context;
}

void fake_set_swap_interval_0(void *, void *) { note("swap interval 0"); }

bool fake_make_current(void *ctx, void *layer) {
  note(layer != nullptr ? "make current with layer" : "make current");
  if (!g_fake.script.make_current)
    return false;
  // Reached only on success; a refused call leaves the earlier current context in place.
  g_fake.current = ctx;
  return true;
}

void fake_clear_current(void) {
  note("clear current");
  g_fake.current = nullptr;
}

void fake_release_context(void *) {
  note("release context");
  g_fake.contexts--;
}

void fake_release_config(void *) {
  note("release config");
  g_fake.configs--;
}

// Finding nothing makes the lookup of OpenGL names go on to the default scope, which a test relies
// on.
void *fake_gl_proc(const char *) { return nullptr; }

vopa_mpv_gpu_host *fake_create_view(vopa_mpv_gpu *, void *) {
  note("create view");
  if (!g_fake.script.view)
    return nullptr;
  g_fake.views++;
  // Only an address to hand back: the view fakes ignore it and work on g_fake directly.
  return reinterpret_cast<vopa_mpv_gpu_host *>(&g_fake);
}

void *fake_view_layer(vopa_mpv_gpu_host *) {
  if (!g_fake.script.layer)
    return nullptr;
  // Counted per call, so each layer obtained needs its own release; a refused layer adds nothing,
  // but the view made before it is still held.
  g_fake.layers++;
  return k_layer;
}

void fake_view_set_gpu(vopa_mpv_gpu_host *, vopa_mpv_gpu *gpu) { note(gpu != nullptr ? "view gpu" : "view gpu null"); }

void fake_view_bounds(vopa_mpv_gpu_host *, double *w, double *h, double *scale) {
  *w = g_fake.script.width;
  *h = g_fake.script.height;
  *scale = g_fake.script.scale;
}

void fake_view_remove(vopa_mpv_gpu_host *) { note("remove view"); }

void fake_release_view(vopa_mpv_gpu_host *) {
  note("release view");
  g_fake.views--;
}

void fake_release_layer(void *) {
  note("release layer");
  g_fake.layers--;
}

int fake_framebuffer_binding(void) { return g_fake.script.framebuffer; }

void fake_present(void *, void *) {
  note("present");
  g_fake.presents++;
}

// Framebuffer 12 differs from the script's default 7, so a recorded render shows whether it went
// to this target or to the bound framebuffer.
void fake_target_create(int, int, uint32_t *tex, uint32_t *fbo) {
  note("target create");
  g_fake.targets++;
  *tex = 11;
  *fbo = 12;
}

bool fake_target_complete(void) { return g_fake.script.target_complete; }

void fake_target_read(uint32_t, int width, int height, uint8_t *dst) {
  note("target read");
  g_fake.reads++;
  // Four bytes per pixel, each its index modulo 256: a 4 by 3 picture writes 48 bytes, 0 to 47,
  // and dst must have room for them.
  for (int i = 0; i < width * height * 4; i++)
    dst[i] = static_cast<uint8_t>(i);
}

void fake_target_delete(uint32_t, uint32_t) {
  note("target delete");
  g_fake.targets--;
}

void fake_release_display(void) {
  note("release display");
  g_fake.display = false;
}

void fake_view_show_on_root(vopa_mpv_gpu_host *, int, int, int, int) { note("show on root"); }

// libmpv's render API.
int fake_render_create(mpv_render_context **res, mpv_handle *, mpv_render_param *) {
  note("render create");
  // A negative code is a refusal: the caller's pointer stays untouched and nothing is counted as
  // held.
  if (g_fake.script.create_rc < 0)
    return g_fake.script.create_rc;
  g_fake.render_contexts++;
  *res = reinterpret_cast<mpv_render_context *>(k_render_ctx);
  return 0;
}

void fake_set_callback(mpv_render_context *, mpv_render_update_fn fn, void *ctx) {
  note(fn != nullptr ? "set callback" : "clear callback");
  g_fake.callback = fn;
  g_fake.callback_ctx = ctx;
}

uint64_t fake_update(mpv_render_context *) {
  note("update");
  // Runs before the flags are read, so the hook can still change them, and the update lasts as
  // long as the hook blocks.
  if (g_fake.script.during_update)
    g_fake.script.during_update();
  return g_fake.script.update_flags;
}

int fake_render(mpv_render_context *, mpv_render_param *params) {
  note("render");
  check_lock();
  gpu_fake_render r;
  // The list ends at the INVALID entry. Parameters of other types are passed over, and an absent
  // flip or block stays -1, distinct from a passed 0.
  for (mpv_render_param *p = params; p->type != MPV_RENDER_PARAM_INVALID; p++) {
    if (p->type == MPV_RENDER_PARAM_SKIP_RENDERING)
      r.skip = *static_cast<int *>(p->data) != 0;
    else if (p->type == MPV_RENDER_PARAM_OPENGL_FBO) {
      r.has_fbo = true;
      r.fbo = *static_cast<mpv_opengl_fbo *>(p->data);
    } else if (p->type == MPV_RENDER_PARAM_FLIP_Y)
      r.flip_y = *static_cast<int *>(p->data);
    else if (p->type == MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME)
      r.block = *static_cast<int *>(p->data);
  }
  // Recorded even when the script makes the render fail, so the size asked for can still be
  // checked.
  g_fake.renders.push_back(r);
  return g_fake.script.render_rc;
}

void fake_report_swap(mpv_render_context *) {
  note("report swap");
  g_fake.swaps++;
}

void fake_render_free(mpv_render_context *) {
  note("render free");
  check_lock();
  // Sampled at the moment of the free, because destroy clears the current context right
  // afterwards.
  g_fake.render_freed_with_current = g_fake.current != nullptr;
  g_fake.render_contexts--;
}

vopa_mpv_api make_fake_api(void) {
  vopa_mpv_api api{};
  api.loaded = 1;
  api.mpv_render_context_create = fake_render_create;
  api.mpv_render_context_set_update_callback = fake_set_callback;
  api.mpv_render_context_update = fake_update;
  api.mpv_render_context_render = fake_render;
  api.mpv_render_context_report_swap = fake_report_swap;
  api.mpv_render_context_free = fake_render_free;
  return api;
}

// The placement's view operations.
vopa_mpv_gpu_window_facts g_window;

void fake_list_windows(vopa_mpv_gpu *, vopa_mpv_gpu_window_list *list) {
  note("list windows");
  // The list points at this one static entry, refilled on each call, so releasing the list has
  // nothing to free. Without a window the count is 0.
  g_window = vopa_mpv_gpu_window_facts{};
  g_window.window = 1;
  g_window.content_view = 2;
  g_window.visible = true;
  g_window.height = 600;
  g_window.content_w = 800;
  g_window.content_h = 600;
  g_window.flipped = true;
  g_window.scale = 1;
  *list = vopa_mpv_gpu_window_list{true, &g_window, g_fake.script.window ? 1u : 0u, 0};
}

void fake_release_windows(vopa_mpv_gpu *, vopa_mpv_gpu_window_list *) {}

bool fake_is_hidden(vopa_mpv_gpu *) { return g_fake.view_hidden; }

void fake_set_hidden(vopa_mpv_gpu *, bool hidden) {
  note(hidden ? "hide" : "unhide");
  g_fake.view_hidden = hidden;
}

uint64_t fake_superview(vopa_mpv_gpu *) { return g_fake.superview; }

void fake_reattach(vopa_mpv_gpu *, uint64_t content_view) {
  note("reattach");
  g_fake.superview = content_view;
}

void fake_set_frame(vopa_mpv_gpu *, double x, double y, double w, double h) {
  // Fractions are cut off toward zero: 10.9 is logged as 10.
  note("frame " + std::to_string(int(x)) + " " + std::to_string(int(y)) + " " + std::to_string(int(w)) + " " +
       std::to_string(int(h)));
}

void fake_set_scale(vopa_mpv_gpu *, double) {}
void fake_view_nothing(vopa_mpv_gpu *) {}

void run_function(void *data) { (*static_cast<const std::function<void()> *>(data))(); }

void nothing(void *) {}

}  // namespace

vopa_mpv_api g_fake_api = make_fake_api();

// Filled by position, so the order must follow the struct; several entries share a signature, and
// swapping those would still compile.
const vopa_mpv_gpu_platform g_fake_platform = {
    fake_available,         fake_choose_config,   fake_create_context,  fake_set_swap_interval_0,
    fake_make_current,      fake_clear_current,   fake_release_context, fake_release_config,
    fake_gl_proc,           fake_create_view,     fake_view_layer,      fake_view_set_gpu,
    fake_view_bounds,       fake_view_remove,     fake_release_view,    fake_release_layer,
    fake_framebuffer_binding, fake_present,       fake_target_create,   fake_target_complete,
    fake_target_read,       fake_target_delete,   fake_release_display, fake_view_show_on_root,
};

// Also positional. The display request is the real function, so placement drives the overlay's own
// redraw path.
const vopa_mpv_gpu_view_ops g_fake_view_ops = {
    fake_list_windows, fake_release_windows, fake_is_hidden,    fake_set_hidden,   fake_superview,
    fake_reattach,     fake_set_frame,       fake_set_scale,    fake_view_nothing, fake_view_nothing,
    fake_view_nothing, vopa_mpv_gpu_request_display, nullptr,
};

void gpu_fake_reset(const gpu_fake_script &script) {
  // Tasks left from the previous test must finish first, or they would write into the fresh state.
  gpu_fake_settle();
  g_fake = gpu_fake_state{};
  g_fake.script = script;
  vopa_mpv_gpu_platform_set(&g_fake_platform);
  vopa_mpv_gpu_view_ops_set(&g_fake_view_ops);
}

vopa_mpv_gpu *gpu_fake_create(void) {
  g_fake.gpu = vopa_mpv_gpu_create(k_mpv, &g_fake_api);
  return g_fake.gpu;
}

// Tasks may queue tasks: settled once a waited-for task is the only one
// that started since the last.
void gpu_fake_settle(void) {
  vopa_mpv_gpu_task_run(nothing, nullptr);
  unsigned long long before;
  do {
    // If the count is 7 here and 8 after the wait, only the waited-for task started; 9 means
    // another ran and may have queued more, so the loop repeats.
    before = vopa_mpv_gpu_task_count();
    vopa_mpv_gpu_task_run(nothing, nullptr);
  } while (vopa_mpv_gpu_task_count() != before + 1);
}

void gpu_fake_on_task_thread(const std::function<void()> &fn) {
  // Passing the address of the caller's function works because this call returns only after it has
  // run.
  vopa_mpv_gpu_task_run(run_function, const_cast<std::function<void()> *>(&fn));
}

// Finds the first exact match: "make current" does not match "make current with layer".
int gpu_fake_index(const std::string &call) {
  for (size_t i = 0; i < g_fake.calls.size(); i++)
    if (g_fake.calls[i] == call)
      return static_cast<int>(i);
  return -1;
}
