// vopa-video-mpv--native-set-property and vopa-video-mpv--native-get-property.
#include <cstdint>

#include "control/error_pair.h"
#include "control/format.h"
#include "control/node.h"
#include "module/alloc.h"
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"
#include "mpv/api.h"

namespace {

// Whether the Lisp integer VALUE fits in 64 bits.  Asked of Lisp before
// the value is read, because extract_integer's own failure for a bignum
// shows only in the pending-error state, which the module never reads.
bool vopa_mpv_fits_int64(emacs_env *env, emacs_value value) {
  emacs_value low = vopa_mpv_make_int(env, INT64_MIN);
  emacs_value high = vopa_mpv_make_int(env, INT64_MAX);
  return vopa_mpv_truthy(env, vopa_mpv_call(env, "<=", {low, value, high}));
}

// An integer beyond 64 bits is still read, so that Emacs signals its
// overflow error on return, but it is never written.
int vopa_mpv_set_int64(emacs_env *env, mpv_handle *mpv, const char *name, emacs_value value, bool *readable) {
  bool fits = vopa_mpv_fits_int64(env, value);
  int64_t number = vopa_mpv_read_int64(env, value);
  if (!fits) {
    *readable = false;
    return 0;
  }
  return g_mpv.mpv_set_property(mpv, name, MPV_FORMAT_INT64, &number);
}

int vopa_mpv_set_flag(mpv_handle *mpv, const char *name, int flag) {
  return g_mpv.mpv_set_property(mpv, name, MPV_FORMAT_FLAG, &flag);
}

int vopa_mpv_set_double(emacs_env *env, mpv_handle *mpv, const char *name, emacs_value value) {
  double number = env->extract_float(env, value);
  return g_mpv.mpv_set_property(mpv, name, MPV_FORMAT_DOUBLE, &number);
}

// The libmpv format follows VALUE's Lisp type.  Sets *READABLE to false when
// VALUE cannot be read in its format (a string that is not one, an integer
// beyond 64 bits); libmpv is then not called.
int vopa_mpv_set_by_type(emacs_env *env, mpv_handle *mpv, const char *name, emacs_value value, bool *readable) {
  *readable = true;
  if (!vopa_mpv_truthy(env, value))
    return vopa_mpv_set_flag(mpv, name, 0);
  if (vopa_mpv_is_symbol(env, value, "t"))
    return vopa_mpv_set_flag(mpv, name, 1);
  emacs_value type = env->type_of(env, value);
  if (vopa_mpv_is_symbol(env, type, "integer"))
    return vopa_mpv_set_int64(env, mpv, name, value, readable);
  if (vopa_mpv_is_symbol(env, type, "float"))
    return vopa_mpv_set_double(env, mpv, name, value);
  char *text = vopa_mpv_copy_string(env, value);
  if (text == nullptr) {
    *readable = false;
    return 0;
  }
  int status = g_mpv.mpv_set_property_string(mpv, name, text);
  vopa_mpv_free(text);
  return status;
}

emacs_value vopa_mpv_get_string(emacs_env *env, mpv_handle *mpv, const char *name) {
  char *text = g_mpv.mpv_get_property_string(mpv, name);
  if (text == nullptr)
    return vopa_mpv_nil(env);
  emacs_value result = vopa_mpv_make_text(env, text);
  g_mpv.mpv_free(text);
  return result;
}

emacs_value vopa_mpv_get_flag(emacs_env *env, mpv_handle *mpv, const char *name) {
  int flag = 0;
  if (g_mpv.mpv_get_property(mpv, name, MPV_FORMAT_FLAG, &flag) < 0)
    return vopa_mpv_nil(env);
  return vopa_mpv_bool(env, flag != 0);
}

emacs_value vopa_mpv_get_int64(emacs_env *env, mpv_handle *mpv, const char *name) {
  int64_t number = 0;
  if (g_mpv.mpv_get_property(mpv, name, MPV_FORMAT_INT64, &number) < 0)
    return vopa_mpv_nil(env);
  return vopa_mpv_make_int(env, number);
}

emacs_value vopa_mpv_get_double(emacs_env *env, mpv_handle *mpv, const char *name) {
  double number = 0.0;
  if (g_mpv.mpv_get_property(mpv, name, MPV_FORMAT_DOUBLE, &number) < 0)
    return vopa_mpv_nil(env);
  return vopa_mpv_make_float(env, number);
}

emacs_value vopa_mpv_get_node(emacs_env *env, mpv_handle *mpv, const char *name) {
  mpv_node node{};
  if (g_mpv.mpv_get_property(mpv, name, MPV_FORMAT_NODE, &node) < 0)
    return vopa_mpv_nil(env);
  emacs_value result = vopa_mpv_node_to_lisp(env, &node);
  g_mpv.mpv_free_node_contents(&node);
  return result;
}

// FORMAT names one of four plain formats; anything else reads a node.
emacs_value vopa_mpv_get_in_format(emacs_env *env, mpv_handle *mpv, const char *name, emacs_value format) {
  switch (vopa_mpv_format_named(env, format)) {
  case MPV_FORMAT_STRING:
    return vopa_mpv_get_string(env, mpv, name);
  case MPV_FORMAT_FLAG:
    return vopa_mpv_get_flag(env, mpv, name);
  case MPV_FORMAT_INT64:
    return vopa_mpv_get_int64(env, mpv, name);
  case MPV_FORMAT_DOUBLE:
    return vopa_mpv_get_double(env, mpv, name);
  default:
    return vopa_mpv_get_node(env, mpv, name);
  }
}

}  // namespace

emacs_value f_set_property(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  char *name = vopa_mpv_copy_string(env, args[1]);
  if (name == nullptr)
    return vopa_mpv_nil(env);
  bool readable = true;
  int status = vopa_mpv_set_by_type(env, player->mpv, name, args[2], &readable);
  vopa_mpv_free(name);
  if (!readable)
    return vopa_mpv_nil(env);
  if (status < 0)
    return vopa_mpv_mpv_error_pair(env, status);
  return vopa_mpv_t(env);
}

emacs_value f_get_property(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) EMACS_NOEXCEPT {
  emacs_value nil = vopa_mpv_nil(env);
  vopa_mpv *player = vopa_mpv_live(env, args[0]);
  if (player == nullptr)
    return nil;
  char *name = vopa_mpv_copy_string(env, args[1]);
  if (name == nullptr)
    return nil;
  emacs_value format = vopa_mpv_has_arg(env, nargs, args, 2) ? args[2] : vopa_mpv_intern(env, "node");
  emacs_value result = vopa_mpv_get_in_format(env, player->mpv, name, format);
  vopa_mpv_free(name);
  return result;
}
