// vopa-video-mpv--native-create, vopa-video-mpv--native-destroy and
// vopa-video-mpv--native-teardowns-pending.
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"
#include "module/reaper.h"
#include "mpv/api.h"
#include "mpv/instance.h"

namespace {

// With this mpv setting, hardware decoders copy their frames back to system memory, where the
// software renderer can read them.
const char k_sw_hwdec[] = "auto-copy";

int vopa_mpv_create_sw_context(vopa_mpv *player) {
  char api_type[] = MPV_RENDER_API_TYPE_SW;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, api_type},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  return g_mpv.mpv_render_context_create(&player->render_ctx, player->mpv, params);
}

}  // namespace

emacs_value f_create(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) EMACS_NOEXCEPT {
  emacs_value nil = vopa_mpv_nil(env);
  if (!vopa_mpv_ensure_loaded(nullptr))
    return nil;
  vopa_mpv *player = vopa_mpv_record_for(vopa_mpv_init_handle(env, nargs, args, k_sw_hwdec));
  if (player == nullptr)
    return nil;
  // The record is zero-filled, so a context that was not made is null and the teardown in
  // vopa_mpv_discard skips its callback.
  if (vopa_mpv_create_sw_context(player) < 0) {
    vopa_mpv_discard(player);
    return nil;
  }
  g_mpv.mpv_render_context_set_update_callback(player->render_ctx, vopa_mpv_on_render_update, player);
  return vopa_mpv_hand_to_lisp(env, player);
}

// Looks the player up with vopa_mpv_from_handle, not vopa_mpv_live, so a second destroy is
// harmless and also gives t. Called from Lisp, it runs inside vopa_mpv_player_call with a call
// count of at least 1: the teardown here only marks the player closed, and vopa_mpv_end_call
// releases it.
emacs_value f_destroy(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_from_handle(env, args[0]);
  if (player != nullptr)
    vopa_mpv_teardown(player);
  return vopa_mpv_t(env);
}

// Destroyed players whose libmpv instance is still ending, off Emacs's
// thread: tests and benchmarks wait for 0 before they count what is left.
emacs_value f_teardowns_pending(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT {
  return vopa_mpv_make_int(env, vopa_mpv_reap_pending());
}
