/*
 * Tests the symbol against four names in turn and falls through to the node format, so callers get
 * no sign of a misspelt name.
 */
#include "control/format.h"

#include "module/lisp.h"

mpv_format vopa_mpv_format_named(emacs_env *env, emacs_value format) {
  if (vopa_mpv_is_symbol(env, format, "string"))
    return MPV_FORMAT_STRING;
  if (vopa_mpv_is_symbol(env, format, "bool"))
    return MPV_FORMAT_FLAG;
  if (vopa_mpv_is_symbol(env, format, "int"))
    return MPV_FORMAT_INT64;
  if (vopa_mpv_is_symbol(env, format, "float"))
    return MPV_FORMAT_DOUBLE;
  return MPV_FORMAT_NODE;
}
