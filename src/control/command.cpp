// vopa-video-mpv--native-command.
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"

emacs_value f_command(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live(env, args[0]);
  return vopa_mpv_cons(env, vopa_mpv_make_int(env, -3), vopa_mpv_make_text(env, "uninitialized"));
}
