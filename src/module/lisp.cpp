/*
 * Wraps the Emacs module environment in short helpers that build, test and read Lisp values. Named
 * Lisp functions are reached by interning the name and calling through funcall, so cons, car, cdr,
 * consp and defalias share one path. A Lisp error raised in any of these calls does not unwind the
 * C++ code: it stays pending in the environment, and the result of that call must not be relied
 * on. Text going out is checked as UTF-8 first, and strings coming in are copied to the module's
 * own heap.
 */
#include "module/lisp.h"

#include <cstring>

#include "module/alloc.h"
#include "module/utf8.h"

emacs_value vopa_mpv_intern(emacs_env *env, const char *name) { return env->intern(env, name); }

emacs_value vopa_mpv_nil(emacs_env *env) { return vopa_mpv_intern(env, "nil"); }

emacs_value vopa_mpv_t(emacs_env *env) { return vopa_mpv_intern(env, "t"); }

emacs_value vopa_mpv_bool(emacs_env *env, bool value) {
  return value ? vopa_mpv_t(env) : vopa_mpv_nil(env);
}

bool vopa_mpv_truthy(emacs_env *env, emacs_value value) { return env->is_not_nil(env, value); }

// Interning the same name yields the same symbol object, so identity is enough and no names are
// compared.
bool vopa_mpv_is_symbol(emacs_env *env, emacs_value value, const char *name) {
  return env->eq(env, value, vopa_mpv_intern(env, name));
}

emacs_value vopa_mpv_call_n(emacs_env *env, const char *fn, ptrdiff_t nargs, emacs_value *args) {
  return env->funcall(env, vopa_mpv_intern(env, fn), nargs, args);
}

emacs_value vopa_mpv_call(emacs_env *env, const char *fn, std::initializer_list<emacs_value> args) {
  // funcall's array parameter is not const, but Emacs only reads it.
  return vopa_mpv_call_n(env, fn, static_cast<ptrdiff_t>(args.size()),
                         const_cast<emacs_value *>(args.begin()));
}

emacs_value vopa_mpv_funcall(emacs_env *env, emacs_value fn, std::initializer_list<emacs_value> args) {
  return env->funcall(env, fn, static_cast<ptrdiff_t>(args.size()), const_cast<emacs_value *>(args.begin()));
}

emacs_value vopa_mpv_cons(emacs_env *env, emacs_value car, emacs_value cdr) {
  return vopa_mpv_call(env, "cons", {car, cdr});
}

// Lisp's car and cdr give nil for nil, but signal an error for any other value that is not a cons;
// test with vopa_mpv_consp first when the shape is unknown.
emacs_value vopa_mpv_car(emacs_env *env, emacs_value cell) { return vopa_mpv_call(env, "car", {cell}); }

emacs_value vopa_mpv_cdr(emacs_env *env, emacs_value cell) { return vopa_mpv_call(env, "cdr", {cell}); }

bool vopa_mpv_consp(emacs_env *env, emacs_value value) {
  return vopa_mpv_truthy(env, vopa_mpv_call(env, "consp", {value}));
}

// DATA is handed back to HANDLER on each call, so it must stay valid as long as the Lisp function
// can be called.
void vopa_mpv_defun(emacs_env *env, const char *name, ptrdiff_t min_args, ptrdiff_t max_args,
                    emacs_function handler, void *data) {
  emacs_value function = env->make_function(env, min_args, max_args, handler, "", data);
  vopa_mpv_call(env, "defalias", {vopa_mpv_intern(env, name), function});
}

emacs_value vopa_mpv_make_int(emacs_env *env, int64_t value) { return env->make_integer(env, value); }

emacs_value vopa_mpv_make_float(emacs_env *env, double value) { return env->make_float(env, value); }

emacs_value vopa_mpv_make_text(emacs_env *env, const char *text) {
  if (text == nullptr)
    return vopa_mpv_nil(env);
  size_t len = std::strlen(text);
  // Emacs signals an error for text that is not UTF-8; libmpv passes on
  // whatever bytes it was given (file names, titles, ring prefixes).
  if (!vopa_mpv_utf8_valid(text, len))
    return vopa_mpv_make_bytes(env, text, len);
  return env->make_string(env, text, static_cast<ptrdiff_t>(len));
}

emacs_value vopa_mpv_make_bytes(emacs_env *env, const void *data, size_t len) {
  return env->make_unibyte_string(env, static_cast<const char *>(data), static_cast<ptrdiff_t>(len));
}

// The caller owns the copy and releases it with vopa_mpv_free. Null means either that Emacs
// signalled, as for a non-string, or that the allocation failed, which leaves no Lisp error
// pending.
char *vopa_mpv_copy_string(emacs_env *env, emacs_value value) {
  ptrdiff_t size = 0;
  // With a null buffer Emacs only reports the size needed, terminating null included: "abc" gives
  // 4, an empty string 1.
  if (!env->copy_string_contents(env, value, nullptr, &size) || size < 1)
    return nullptr;
  char *copy = static_cast<char *>(vopa_mpv_alloc(static_cast<size_t>(size)));
  if (copy == nullptr)
    return nullptr;
  if (!env->copy_string_contents(env, value, copy, &size)) {
    vopa_mpv_free(copy);
    return nullptr;
  }
  return copy;
}

// An explicit nil counts as an omitted argument. The count is tested first, so with nargs 2 and i
// 2 args[2] is not read.
bool vopa_mpv_has_arg(emacs_env *env, ptrdiff_t nargs, emacs_value *args, ptrdiff_t i) {
  return nargs > i && vopa_mpv_truthy(env, args[i]);
}

int64_t vopa_mpv_read_int64(emacs_env *env, emacs_value value) { return env->extract_integer(env, value); }

// Keeps the low 32 bits instead of signalling: 4294967297 becomes 1.
int32_t vopa_mpv_read_int32(emacs_env *env, emacs_value value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(vopa_mpv_read_int64(env, value))));
}

// The type is tested first because extract_float signals an error for an integer; other types, nil
// included, read as 0.0.
double vopa_mpv_read_double(emacs_env *env, emacs_value value) {
  emacs_value type = env->type_of(env, value);
  if (env->eq(env, type, vopa_mpv_intern(env, "float")))
    return env->extract_float(env, value);
  if (env->eq(env, type, vopa_mpv_intern(env, "integer")))
    return static_cast<double>(env->extract_integer(env, value));
  return 0.0;
}

// Whether VALUE's type is the symbol NAME.
static bool vopa_mpv_type_is(emacs_env *env, emacs_value value, const char *name) {
  return env->eq(env, env->type_of(env, value), vopa_mpv_intern(env, name));
}

bool vopa_mpv_integerp(emacs_env *env, emacs_value value) { return vopa_mpv_type_is(env, value, "integer"); }

bool vopa_mpv_stringp(emacs_env *env, emacs_value value) { return vopa_mpv_type_is(env, value, "string"); }

bool vopa_mpv_user_ptrp(emacs_env *env, emacs_value value) { return vopa_mpv_type_is(env, value, "user-ptr"); }

// A value that is not a vector, or an index at or past its end, gives nil without raising a Lisp
// error.
emacs_value vopa_mpv_vector_ref(emacs_env *env, emacs_value vector, ptrdiff_t i) {
  if (!vopa_mpv_type_is(env, vector, "vector") || i >= env->vec_size(env, vector))
    return vopa_mpv_nil(env);
  return env->vec_get(env, vector, i);
}

// The garbage collector calls FINALIZER with DATA once the Lisp object is unreachable, so DATA
// must live until then.
emacs_value vopa_mpv_make_user_ptr(emacs_env *env, emacs_finalizer finalizer, void *data) {
  return env->make_user_ptr(env, finalizer, data);
}

void *vopa_mpv_user_ptr(emacs_env *env, emacs_value value) { return env->get_user_ptr(env, value); }

emacs_finalizer vopa_mpv_user_finalizer(emacs_env *env, emacs_value value) {
  return env->get_user_finalizer(env, value);
}
