/*
 * Converts by recursion: the dispatcher at the end picks a conversion by format, and the array and
 * map walks call it again for each child, so a tree's nesting becomes C++ stack depth.
 */
#include "control/node.h"

#include "control/raw_enum.h"
#include "module/lisp.h"

namespace {

// Both walks go from the last entry to the first, so that consing each in
// front yields libmpv's order without a reversal.
emacs_value vopa_mpv_array_to_lisp(emacs_env *env, const mpv_node_list *list) {
  emacs_value result = vopa_mpv_nil(env);
  if (list == nullptr)
    return result;
  // An empty list starts at -1, skips the loop and gives nil, just as a null list does.
  for (int i = list->num - 1; i >= 0; i--)
    result = vopa_mpv_cons(env, vopa_mpv_node_to_lisp(env, &list->values[i]), result);
  return result;
}

emacs_value vopa_mpv_map_to_lisp(emacs_env *env, const mpv_node_list *list) {
  emacs_value result = vopa_mpv_nil(env);
  if (list == nullptr)
    return result;
  for (int i = list->num - 1; i >= 0; i--) {
    emacs_value key = vopa_mpv_make_text(env, list->keys[i]);
    emacs_value value = vopa_mpv_node_to_lisp(env, &list->values[i]);
    // One index reads both parallel arrays: keys a, b with integer values 1, 2 give (("a" . 1)
    // ("b" . 2)).
    result = vopa_mpv_cons(env, vopa_mpv_cons(env, key, value), result);
  }
  return result;
}

emacs_value vopa_mpv_bytes_to_lisp(emacs_env *env, const mpv_byte_array *bytes) {
  if (bytes == nullptr || bytes->data == nullptr)
    return vopa_mpv_nil(env);
  // The size goes along because the data may contain zero bytes.
  return vopa_mpv_make_bytes(env, bytes->data, bytes->size);
}

}  // namespace

emacs_value vopa_mpv_node_to_lisp(emacs_env *env, const mpv_node *node) {
  if (node == nullptr)
    return vopa_mpv_nil(env);
  switch (vopa_mpv_raw_enum(node->format)) {
  case MPV_FORMAT_STRING:
  case MPV_FORMAT_OSD_STRING:
    return vopa_mpv_make_text(env, node->u.string);
  case MPV_FORMAT_FLAG:
    // A false flag comes out as nil, which Lisp cannot tell from an empty array or a null node.
    return vopa_mpv_bool(env, node->u.flag != 0);
  case MPV_FORMAT_INT64:
    return vopa_mpv_make_int(env, node->u.int64);
  case MPV_FORMAT_DOUBLE:
    return vopa_mpv_make_float(env, node->u.double_);
  case MPV_FORMAT_NODE_ARRAY:
    return vopa_mpv_array_to_lisp(env, node->u.list);
  case MPV_FORMAT_NODE_MAP:
    return vopa_mpv_map_to_lisp(env, node->u.list);
  case MPV_FORMAT_BYTE_ARRAY:
    return vopa_mpv_bytes_to_lisp(env, node->u.ba);
  default:
    return vopa_mpv_nil(env);
  }
}
