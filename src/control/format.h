// The libmpv formats that Lisp code names by symbol, for reading and
// observing properties.
#pragma once
#include <emacs-module.h>
#include <mpv/client.h>

// string, bool, int and float name the plain formats; anything else
// (nil, node, a symbol of no format) names a node.
mpv_format vopa_mpv_format_named(emacs_env *env, emacs_value format);
