/*
 * Runs a per-player handler between raising and lowering the call count of its player. While the
 * count is above zero, a teardown only closes the record; lowering it to zero releases a closed
 * player. If the player was closed during the call, the row's failure value replaces the handler's
 * result.
 */
#include "module/player_call.h"

#include "control/error_pair.h"
#include "module/lisp.h"
#include "module/player.h"

namespace {

emacs_value vopa_mpv_failure_value(emacs_env *env, vopa_mpv_failure failure) {
  switch (failure) {
  case VOPA_MPV_FAIL_T:
    return vopa_mpv_t(env);
  case VOPA_MPV_FAIL_ZERO:
    return vopa_mpv_make_int(env, 0);
  case VOPA_MPV_FAIL_UNINITIALIZED:
    return vopa_mpv_error_pair(env, MPV_ERROR_UNINITIALIZED, "uninitialized");
  default:
    return vopa_mpv_nil(env);
  }
}

}  // namespace

emacs_value vopa_mpv_player_call(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *data) EMACS_NOEXCEPT {
  const vopa_mpv_function *row = static_cast<const vopa_mpv_function *>(data);
  // Not a player of ours: the handler's own live-player test answers.
  vopa_mpv *player = vopa_mpv_from_handle(env, args[0]);
  if (player == nullptr)
    return row->handler(env, nargs, args, nullptr);
  bool closed_before = player->closed != 0;
  vopa_mpv_begin_call(player);
  emacs_value result = row->handler(env, nargs, args, nullptr);
  // A player already closed before the call keeps the handler's own answer. Destroying a live one
  // counts as closed meanwhile, and its row's t equals what f_destroy returned.
  bool closed_meanwhile = !closed_before && player->closed != 0;
  vopa_mpv_end_call(player);
  return closed_meanwhile ? vopa_mpv_failure_value(env, row->failure) : result;
}
