// The synchronous render functions.
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"

emacs_value f_render_ppm(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live_sw_idle(env, args[0]);
  return vopa_mpv_nil(env);
}

emacs_value f_render_tiff(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live_sw_idle(env, args[0]);
  return vopa_mpv_nil(env);
}

emacs_value f_render_tiff_file(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live_sw_idle(env, args[0]);
  return vopa_mpv_nil(env);
}

emacs_value f_render_raw(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live_sw_idle(env, args[0]);
  return vopa_mpv_nil(env);
}

// Registered for callers that probe for it; there is nothing to draw on.
emacs_value f_render_canvas(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT {
  return vopa_mpv_nil(env);
}
