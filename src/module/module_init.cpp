// Module entry: registers the Lisp functions, and says which set of them it is.
#include <emacs-module.h>

#include <cstddef>
#include <cstdint>

#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player_call.h"
#ifdef VOPA_TEST_HOOKS
#include "module/test_hooks.h"
#endif

extern "C" {
// Emacs looks this symbol up by name and refuses to load a module that lacks it. Only its presence
// counts, not its value; the C linkage and default visibility keep the name findable.
__attribute__((visibility("default"))) int plugin_is_GPL_compatible;
__attribute__((visibility("default"))) int emacs_module_init(struct emacs_runtime *runtime) EMACS_NOEXCEPT;
}

namespace {

// What this module offers the package, as one number: raised whenever a
// function is added to the table below or changes what it takes or gives,
// so that a package newer than the module can say so at once.  The
// package's `vopa-video-mpv--module-version-needed' follows it.
constexpr int64_t k_module_version = 10;

// Calls nothing but vopa_mpv_make_int, so the package can ask for the number without a player and
// before libmpv is loaded.
emacs_value f_module_version(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT {
  return vopa_mpv_make_int(env, k_module_version);
}

// A row whose last column is not VOPA_MPV_NOT_PER_PLAYER must take the player handle as its first,
// required argument, since vopa_mpv_player_call reads args[0] without looking at nargs. Pointers
// to such rows are handed to Emacs at registration, so the table must keep static storage. For
// example, a player closed during native-gpu-frame-count makes that call return 0, while
// native-command returns the uninitialized pair.
const vopa_mpv_function k_functions[] = {
    {"vopa-video-mpv--native-available-p", 0, 1, f_available_p, VOPA_MPV_NOT_PER_PLAYER},
    {"vopa-video-mpv--native-version", 0, 0, f_version, VOPA_MPV_NOT_PER_PLAYER},
    {"vopa-video-mpv--native-preload", 0, 0, f_preload, VOPA_MPV_NOT_PER_PLAYER},
    {"vopa-video-mpv--native-module-version", 0, 0, f_module_version, VOPA_MPV_NOT_PER_PLAYER},
    {"vopa-video-mpv--native-create", 0, 1, f_create, VOPA_MPV_NOT_PER_PLAYER},
    {"vopa-video-mpv--native-gpu-available-p", 0, 0, f_gpu_available_p, VOPA_MPV_NOT_PER_PLAYER},
    {"vopa-video-mpv--native-create-gpu", 0, 1, f_create_gpu, VOPA_MPV_NOT_PER_PLAYER},
    {"vopa-video-mpv--native-gpu-configure", 12, 13, f_gpu_configure, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-gpu-redraw", 1, 1, f_gpu_redraw, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-gpu-place-failed-p", 1, 1, f_gpu_place_failed_p, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-gpu-frame-count", 1, 1, f_gpu_frame_count, VOPA_MPV_FAIL_ZERO},
    {"vopa-video-mpv--native-gpu-snapshot-tiff-file", 4, 4, f_gpu_snapshot_tiff_file, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-destroy", 1, 1, f_destroy, VOPA_MPV_FAIL_T},
    {"vopa-video-mpv--native-teardowns-pending", 0, 0, f_teardowns_pending, VOPA_MPV_NOT_PER_PLAYER},
    {"vopa-video-mpv--native-command", 2, 2, f_command, VOPA_MPV_FAIL_UNINITIALIZED},
    {"vopa-video-mpv--native-command-async", 3, 3, f_command_async, VOPA_MPV_FAIL_UNINITIALIZED},
    {"vopa-video-mpv--native-set-property", 3, 3, f_set_property, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-get-property", 2, 3, f_get_property, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-poll-events", 1, 1, f_poll_events, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-frame-ready-p", 1, 1, f_frame_ready_p, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-render-ppm", 3, 3, f_render_ppm, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-render-tiff", 3, 3, f_render_tiff, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-render-tiff-file", 4, 4, f_render_tiff_file, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-async-start", 4, 5, f_async_start, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-async-resize", 3, 4, f_async_resize, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-async-take", 1, 1, f_async_take, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-async-free-buffers", 1, 1, f_async_free_buffers, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-render-canvas", 4, 4, f_render_canvas, VOPA_MPV_NOT_PER_PLAYER},
    {"vopa-video-mpv--native-render-raw", 4, 4, f_render_raw, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-cell-lines", 5, 8, f_cell_lines, VOPA_MPV_NOT_PER_PLAYER},
    {"vopa-video-mpv--native-cell-paint", 2, 2, f_cell_paint, VOPA_MPV_NOT_PER_PLAYER},
    {"vopa-video-mpv--native-render-cells", 5, 10, f_render_cells, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-observe-property", 2, 3, f_observe_property, VOPA_MPV_FAIL_NIL},
    {"vopa-video-mpv--native-quiet-sound-libraries", 0, 0, f_quiet_sound_libraries, VOPA_MPV_NOT_PER_PLAYER},
};

}  // namespace

// Any nonzero result makes Emacs signal an error and give up the load; 1 and 2 tell the two size
// checks apart. Both come before the first vopa_mpv_defun, so a refused load defines no function.
int emacs_module_init(struct emacs_runtime *runtime) EMACS_NOEXCEPT {
  // make_unibyte_string and the rest of what we use need Emacs 28's environment.
  if (runtime->size < static_cast<ptrdiff_t>(sizeof(*runtime)))
    return 1;
  emacs_env *env = runtime->get_environment(runtime);
  // Emacs adds new environment functions at the end of the struct, so the larger size of a later
  // Emacs passes, while that of Emacs 27 is too short and gives 2.
  if (env->size < static_cast<ptrdiff_t>(sizeof(struct emacs_env_28)))
    return 2;
  // The reference matters: &row below must be the table entry itself, as a loop copy would be gone
  // when a later Lisp call reads it.
  for (const vopa_mpv_function &row : k_functions) {
    // So native-version is registered with f_version itself, but native-destroy with
    // vopa_mpv_player_call and its row as data, through which f_destroy is then reached. The
    // const_cast only fits the void * parameter; vopa_mpv_player_call casts the pointer back to
    // const.
    if (row.failure == VOPA_MPV_NOT_PER_PLAYER)
      vopa_mpv_defun(env, row.name, row.min_args, row.max_args, row.handler);
    else
      vopa_mpv_defun(env, row.name, row.min_args, row.max_args, vopa_mpv_player_call,
                     const_cast<vopa_mpv_function *>(&row));
  }
#ifdef VOPA_TEST_HOOKS
  vopa_mpv_register_test_hooks(env);
#endif
  return 0;
}
