// vopa-video-mpv--native-frame-ready-p.
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"

emacs_value f_frame_ready_p(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live_sw_idle(env, args[0]);
  return vopa_mpv_nil(env);
}
