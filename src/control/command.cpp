// vopa-video-mpv--native-command and vopa-video-mpv--native-command-async.
#include "control/error_pair.h"
#include "control/unsafe_args.h"
#include "module/alloc.h"
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"
#include "mpv/api.h"

namespace {

constexpr int64_t k_max_command_args = 64;

void vopa_mpv_free_argv(char **argv, int64_t count) {
  for (int64_t i = 0; i < count; i++)
    vopa_mpv_free(argv[i]);
  vopa_mpv_free(argv);
}

// Copies the COUNT strings of LIST into ARGV; false as soon as one is not
// a string (the copies made so far stay in ARGV for the caller to free).
bool vopa_mpv_fill_argv(emacs_env *env, emacs_value list, int64_t count, char **argv) {
  emacs_value cursor = list;
  for (int64_t i = 0; i < count; i++) {
    emacs_value element = vopa_mpv_car(env, cursor);
    cursor = vopa_mpv_cdr(env, cursor);
    argv[i] = vopa_mpv_copy_string(env, element);
    if (argv[i] == nullptr)
      return false;
  }
  return true;
}

// The command ARGS (a list of strings) in libmpv's form, checked as
// vopa_mpv_make_command_safe checks it; null with *FAILURE set when it
// cannot go to libmpv.  The vector is freed with vopa_mpv_free_argv, and
// *PIXELS (overlay-add's copy) with vopa_mpv_free once libmpv is done.
char **vopa_mpv_command_argv(emacs_env *env, emacs_value list, int64_t *count, void **pixels,
                             emacs_value *failure) {
  *count = vopa_mpv_read_int64(env, vopa_mpv_call(env, "length", {list}));
  if (*count < 1 || *count > k_max_command_args) {
    *failure = vopa_mpv_error_pair(env, MPV_ERROR_INVALID_PARAMETER, "invalid command length");
    return nullptr;
  }
  // One more entry than arguments: the null that ends libmpv's vector.
  char **argv = static_cast<char **>(vopa_mpv_calloc(static_cast<size_t>(*count) + 1, sizeof(char *)));
  if (argv == nullptr) {
    *failure = vopa_mpv_error_pair(env, MPV_ERROR_NOMEM, "out of memory");
    return nullptr;
  }
  if (!vopa_mpv_fill_argv(env, list, *count, argv)) {
    vopa_mpv_free_argv(argv, *count);
    *failure = vopa_mpv_error_pair(env, MPV_ERROR_INVALID_PARAMETER, "command args must be strings");
    return nullptr;
  }
  // Refused in libmpv's own words for what it cannot use.
  int status = vopa_mpv_make_command_safe(argv, *count, pixels);
  if (status < 0) {
    vopa_mpv_free_argv(argv, *count);
    *failure = vopa_mpv_mpv_error_pair(env, status);
    return nullptr;
  }
  return argv;
}

emacs_value vopa_mpv_command_result(emacs_env *env, int status) {
  if (status < 0)
    return vopa_mpv_mpv_error_pair(env, status);
  return vopa_mpv_make_int(env, 0);
}

}  // namespace

emacs_value f_command(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_error_pair(env, MPV_ERROR_UNINITIALIZED, "uninitialized");
  int64_t count = 0;
  void *pixels = nullptr;
  emacs_value failure = nullptr;
  char **argv = vopa_mpv_command_argv(env, args[1], &count, &pixels, &failure);
  if (argv == nullptr)
    return failure;
  int status = g_mpv.mpv_command(player->mpv, const_cast<const char **>(argv));
  vopa_mpv_free(pixels);
  vopa_mpv_free_argv(argv, count);
  return vopa_mpv_command_result(env, status);
}

// The command goes to libmpv's core and the call returns at once: a
// command waits for the core, which answers only between the steps of
// opening a file (~200 ms of them while it tries the audio outputs).  The
// reply comes later as a command-reply event with ID.  libmpv copies the
// strings before returning, but reads overlay-add's pixels only when the
// command runs, so overlay-add is refused here.
emacs_value f_command_async(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_error_pair(env, MPV_ERROR_UNINITIALIZED, "uninitialized");
  int64_t id = vopa_mpv_read_int64(env, args[1]);
  if (id < 0)
    return vopa_mpv_error_pair(env, MPV_ERROR_INVALID_PARAMETER, "invalid reply id");
  int64_t count = 0;
  void *pixels = nullptr;
  emacs_value failure = nullptr;
  char **argv = vopa_mpv_command_argv(env, args[2], &count, &pixels, &failure);
  if (argv == nullptr)
    return failure;
  int status = MPV_ERROR_INVALID_PARAMETER;
  if (pixels == nullptr)
    status = g_mpv.mpv_command_async(player->mpv, static_cast<uint64_t>(id), const_cast<const char **>(argv));
  vopa_mpv_free(pixels);
  vopa_mpv_free_argv(argv, count);
  return vopa_mpv_command_result(env, status);
}
