/*
 * Both builders end in one cons of an integer code and a text; the libmpv one looks its text up
 * first.
 */
#include "control/error_pair.h"

#include "module/lisp.h"
#include "mpv/api.h"

emacs_value vopa_mpv_error_pair(emacs_env *env, int code, const char *message) {
  return vopa_mpv_cons(env, vopa_mpv_make_int(env, code), vopa_mpv_make_text(env, message));
}

emacs_value vopa_mpv_mpv_error_pair(emacs_env *env, int code) {
  return vopa_mpv_error_pair(env, code, g_mpv.mpv_error_string(code));
}
