// vopa-video-mpv--native-poll-events.
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"

emacs_value f_poll_events(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live(env, args[0]);
  return vopa_mpv_nil(env);
}
