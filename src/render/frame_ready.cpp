// vopa-video-mpv--native-frame-ready-p.
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"
#include "mpv/api.h"

// The flag is consumed whatever libmpv answers, so a frame that turns out
// not to be due is not asked about again until the next announcement.
emacs_value f_frame_ready_p(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_sw_idle(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  if (player->frame_ready.exchange(0, std::memory_order_acq_rel) == 0)
    return vopa_mpv_nil(env);
  uint64_t flags = g_mpv.mpv_render_context_update(player->render_ctx);
  return vopa_mpv_bool(env, (flags & MPV_RENDER_UPDATE_FRAME) != 0);
}
