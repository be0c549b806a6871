// vopa-video-mpv--native-available-p, vopa-video-mpv--native-preload and
// vopa-video-mpv--native-version.
#include "module/alloc.h"
#include "module/handlers.h"
#include "module/lisp.h"
#include "mpv/api.h"

// These Lisp calls share one process-wide load of libmpv, so a path matters only until some load
// has succeeded.
emacs_value f_available_p(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) EMACS_NOEXCEPT {
  char *path = vopa_mpv_has_arg(env, nargs, args, 0) ? vopa_mpv_copy_string(env, args[0]) : nullptr;
  int loaded = vopa_mpv_ensure_loaded(path);
  vopa_mpv_free(path);
  return vopa_mpv_bool(env, loaded == 1);
}

// t means libmpv is loaded or a load was once started; that load may still be running or have
// failed.
emacs_value f_preload(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT {
  return vopa_mpv_bool(env, vopa_mpv_preload());
}

emacs_value f_version(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT {
  if (!vopa_mpv_ensure_loaded(nullptr))
    return vopa_mpv_nil(env);
  // Major version sits above the low 16 bits, minor in them: 2.1 gives 131073.
  return vopa_mpv_make_int(env, static_cast<int64_t>(g_mpv.mpv_client_api_version()));
}
