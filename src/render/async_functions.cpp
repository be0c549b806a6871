// The background renderer's Lisp functions.
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"

emacs_value f_async_start(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live_sw(env, args[0]);
  return vopa_mpv_nil(env);
}

emacs_value f_async_resize(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live_async(env, args[0]);
  return vopa_mpv_nil(env);
}

emacs_value f_async_take(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live_async(env, args[0]);
  return vopa_mpv_nil(env);
}
