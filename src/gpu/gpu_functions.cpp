// The GPU player's Lisp functions.  Without an overlay on this platform they
// give their failure values; no GPU player can exist.
#include "gpu/gpu.h"
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"
#include "mpv/api.h"

emacs_value f_gpu_available_p(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT {
  return vopa_mpv_bool(env, vopa_mpv_ensure_loaded(nullptr) && vopa_mpv_gpu_platform_available());
}

emacs_value f_create_gpu(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT { return vopa_mpv_nil(env); }

emacs_value f_gpu_redraw(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live_gpu(env, args[0]);
  return vopa_mpv_nil(env);
}

emacs_value f_gpu_frame_count(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live_gpu(env, args[0]);
  return vopa_mpv_make_int(env, 0);
}

emacs_value f_gpu_snapshot_tiff_file(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_live_gpu(env, args[0]);
  return vopa_mpv_nil(env);
}
