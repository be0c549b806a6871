// The (CODE . MESSAGE) pair with which commands and property writes report
// a failure.
#pragma once
#include <emacs-module.h>

// CODE with libmpv's own text for it (nil when libmpv has none).
emacs_value vopa_mpv_mpv_error_pair(emacs_env *env, int code);
// One of the module's own failures: CODE with a fixed MESSAGE.
emacs_value vopa_mpv_error_pair(emacs_env *env, int code, const char *message);
