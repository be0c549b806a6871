#pragma once
#include <emacs-module.h>
#include <mpv/client.h>

#include <cstddef>

// A new, initialised libmpv instance configured for life inside Emacs, or
// null.  When the call's first argument is a non-nil list of (NAME . VALUE)
// string pairs, those options are applied after the fixed ones, in order.
mpv_handle *vopa_mpv_init_handle(emacs_env *env, ptrdiff_t nargs, emacs_value *args, const char *hwdec);
