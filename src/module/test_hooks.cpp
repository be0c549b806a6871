#include "module/test_hooks.h"

#include "module/alloc.h"
#include "module/lisp.h"

#if defined(__SANITIZE_ADDRESS__)
#define VOPA_MPV_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOPA_MPV_HAVE_LSAN 1
#endif
#endif
#ifdef VOPA_MPV_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// (vopa-video-mpv--test-fail-alloc-after N): the Nth allocation from now fails.
emacs_value f_test_fail_alloc_after(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv_alloc_fail_after(vopa_mpv_read_int64(env, args[0]));
  return vopa_mpv_t(env);
}

// t when the failure armed last has happened, so a sweep knows when a call
// no longer reaches the allocation it asked to fail.
emacs_value f_test_alloc_failed_p(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT {
  return vopa_mpv_bool(env, vopa_mpv_alloc_failed());
}

emacs_value f_test_alloc_count(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT {
  return vopa_mpv_make_int(env, vopa_mpv_alloc_count());
}

// t when LeakSanitizer found leaks (it prints them), nil when clean,
// the symbol unsupported without a leak checker in this build.
emacs_value f_test_leak_check(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT {
#ifdef VOPA_MPV_HAVE_LSAN
  return vopa_mpv_bool(env, __lsan_do_recoverable_leak_check() != 0);
#else
  return vopa_mpv_intern(env, "unsupported");
#endif
}

}  // namespace

void vopa_mpv_register_test_hooks(emacs_env *env) {
  vopa_mpv_defun(env, "vopa-video-mpv--test-fail-alloc-after", 1, 1, f_test_fail_alloc_after);
  vopa_mpv_defun(env, "vopa-video-mpv--test-alloc-count", 0, 0, f_test_alloc_count);
  vopa_mpv_defun(env, "vopa-video-mpv--test-alloc-failed-p", 0, 0, f_test_alloc_failed_p);
  vopa_mpv_defun(env, "vopa-video-mpv--test-leak-check", 0, 0, f_test_leak_check);
}
