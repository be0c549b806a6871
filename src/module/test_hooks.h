// Lisp functions for test builds only: allocation failure injection and an
// on-demand leak check.  Never part of a shipped module.
#pragma once
#include <emacs-module.h>

void vopa_mpv_register_test_hooks(emacs_env *env);
