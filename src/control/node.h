// libmpv node trees as plain Lisp data.
#pragma once
#include <emacs-module.h>
#include <mpv/client.h>

// Strings, t/nil, integers, floats, lists, association lists and unibyte
// strings for byte arrays; nil for a null node and for anything else.  Only
// reads NODE: the caller still owns it and frees it afterwards.
emacs_value vopa_mpv_node_to_lisp(emacs_env *env, const mpv_node *node);
