// vopa-video-mpv--native-command.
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

}  // namespace

emacs_value f_command(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_error_pair(env, MPV_ERROR_UNINITIALIZED, "uninitialized");
  int64_t count = vopa_mpv_read_int64(env, vopa_mpv_call(env, "length", {args[1]}));
  if (count < 1 || count > k_max_command_args)
    return vopa_mpv_error_pair(env, MPV_ERROR_INVALID_PARAMETER, "invalid command length");
  // One more entry than arguments: the null that ends libmpv's vector.
  char **argv = static_cast<char **>(vopa_mpv_calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
  if (argv == nullptr)
    return vopa_mpv_error_pair(env, MPV_ERROR_NOMEM, "out of memory");
  if (!vopa_mpv_fill_argv(env, args[1], count, argv)) {
    vopa_mpv_free_argv(argv, count);
    return vopa_mpv_error_pair(env, MPV_ERROR_INVALID_PARAMETER, "command args must be strings");
  }
  // Refused in libmpv's own words for what it cannot use.
  void *pixels = nullptr;
  int status = vopa_mpv_make_command_safe(argv, count, &pixels);
  if (status == 0)
    status = g_mpv.mpv_command(player->mpv, const_cast<const char **>(argv));
  vopa_mpv_free(pixels);
  vopa_mpv_free_argv(argv, count);
  if (status < 0)
    return vopa_mpv_mpv_error_pair(env, status);
  return vopa_mpv_make_int(env, 0);
}
