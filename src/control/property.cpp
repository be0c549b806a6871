// vopa-video-mpv--native-set-property and vopa-video-mpv--native-get-property.
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"

emacs_value f_set_property(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live(env, args[0]);
  return vopa_mpv_nil(env);
}

emacs_value f_get_property(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live(env, args[0]);
  return vopa_mpv_nil(env);
}
