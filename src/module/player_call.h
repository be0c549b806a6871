// Every per-player Lisp function runs through vopa_mpv_player_call, which
// holds the player's record for the length of the call.  Lisp code that the
// handler runs (advice, a post-gc-hook function, a finalizer) may destroy
// the player meanwhile: the player is closed at once, its libmpv instance
// and worker stay until the outermost call on it returns, and that call
// returns its failure value.
#pragma once
#include <emacs-module.h>

#include <cstdint>

// What a per-player function returns for a destroyed player.
enum vopa_mpv_failure {
  VOPA_MPV_NOT_PER_PLAYER,    // reads no player: called directly
  VOPA_MPV_FAIL_NIL,
  VOPA_MPV_FAIL_T,
  VOPA_MPV_FAIL_ZERO,
  VOPA_MPV_FAIL_UNINITIALIZED,  // (-3 . "uninitialized")
};

// A row of the function table.
struct vopa_mpv_function {
  const char *name;
  int64_t min_args;
  int64_t max_args;
  emacs_function handler;
  vopa_mpv_failure failure;
};

// The registered function of every per-player row; DATA is the row.
emacs_value vopa_mpv_player_call(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *data) EMACS_NOEXCEPT;
