// A thin, typed layer over emacs_env, so that each handler reads like the
// steps it implements.  Symbols are interned afresh at each use and no Lisp
// value is kept beyond the call that made it.
#pragma once
#include <emacs-module.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

emacs_value vopa_mpv_intern(emacs_env *env, const char *name);
emacs_value vopa_mpv_nil(emacs_env *env);
emacs_value vopa_mpv_t(emacs_env *env);
emacs_value vopa_mpv_bool(emacs_env *env, bool value);
bool vopa_mpv_truthy(emacs_env *env, emacs_value value);
// Whether VALUE is the symbol called NAME.
bool vopa_mpv_is_symbol(emacs_env *env, emacs_value value, const char *name);

// Call the Lisp function FN with ARGS.
emacs_value vopa_mpv_call(emacs_env *env, const char *fn, std::initializer_list<emacs_value> args);
emacs_value vopa_mpv_call_n(emacs_env *env, const char *fn, ptrdiff_t nargs, emacs_value *args);
// Call FN, a function value (a symbol interned once for many calls), with ARGS.
emacs_value vopa_mpv_funcall(emacs_env *env, emacs_value fn, std::initializer_list<emacs_value> args);
emacs_value vopa_mpv_cons(emacs_env *env, emacs_value car, emacs_value cdr);
emacs_value vopa_mpv_car(emacs_env *env, emacs_value cell);
emacs_value vopa_mpv_cdr(emacs_env *env, emacs_value cell);
bool vopa_mpv_consp(emacs_env *env, emacs_value value);

// Defines the Lisp function NAME as HANDLER taking MIN_ARGS to MAX_ARGS;
// HANDLER gets DATA at each call.
void vopa_mpv_defun(emacs_env *env, const char *name, ptrdiff_t min_args, ptrdiff_t max_args,
                    emacs_function handler, void *data = nullptr);

emacs_value vopa_mpv_make_int(emacs_env *env, int64_t value);
emacs_value vopa_mpv_make_float(emacs_env *env, double value);
// Text, decoded as UTF-8; an absent text gives nil, and bytes that are not
// UTF-8 a unibyte string of those bytes.
emacs_value vopa_mpv_make_text(emacs_env *env, const char *text);
// Bytes, which may hold NULs.
emacs_value vopa_mpv_make_bytes(emacs_env *env, const void *data, size_t len);

// A NUL-terminated UTF-8 copy of a Lisp string, freed with vopa_mpv_free,
// or null when VALUE is not a string or no memory is left.
char *vopa_mpv_copy_string(emacs_env *env, emacs_value value);

// Whether optional argument I was passed and is not nil.
bool vopa_mpv_has_arg(emacs_env *env, ptrdiff_t nargs, emacs_value *args, ptrdiff_t i);
int64_t vopa_mpv_read_int64(emacs_env *env, emacs_value value);
// Sizes and rates: the low 32 bits of the integer.
int32_t vopa_mpv_read_int32(emacs_env *env, emacs_value value);
// An integer or float as a double; any other value reads as 0.0.
double vopa_mpv_read_double(emacs_env *env, emacs_value value);
// Whether VALUE's type is `integer'.
bool vopa_mpv_integerp(emacs_env *env, emacs_value value);
// Whether VALUE's type is `string'.
bool vopa_mpv_stringp(emacs_env *env, emacs_value value);
// Whether VALUE's type is `user-ptr'.
bool vopa_mpv_user_ptrp(emacs_env *env, emacs_value value);
// Element I of VECTOR, or nil when VECTOR is no vector or I is past its end.
emacs_value vopa_mpv_vector_ref(emacs_env *env, emacs_value vector, ptrdiff_t i);

// A user pointer to DATA that Emacs frees with FINALIZER; null with an
// error pending when none could be made.
emacs_value vopa_mpv_make_user_ptr(emacs_env *env, emacs_finalizer finalizer, void *data);
// The pointer and the finalizer of the user pointer VALUE; null (with an
// error pending) when VALUE is no user pointer.
void *vopa_mpv_user_ptr(emacs_env *env, emacs_value value);
emacs_finalizer vopa_mpv_user_finalizer(emacs_env *env, emacs_value value);
