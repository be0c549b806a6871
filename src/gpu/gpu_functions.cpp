// The GPU player's Lisp functions.  Their work is the overlay's exported
// functions; after the live-player test nothing here calls into Lisp
// again except to read the snapshot's arguments, which is re-checked.
#include "gpu/gpu.h"
#include "module/alloc.h"
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"
#include "mpv/api.h"
#include "mpv/instance.h"
#include "render/encode.h"
#include "render/file_writer.h"
#include "render/render.h"

namespace {

#ifdef __APPLE__
const char k_gpu_hwdec[] = "videotoolbox";
#else
// Decoded frames stay on the GPU where a driver offers it.
const char k_gpu_hwdec[] = "auto-safe";
#endif

constexpr int32_t k_snapshot_max_side = 4096;

// The grab, packing and writing of a snapshot whose arguments are read.
bool vopa_mpv_gpu_snapshot(vopa_mpv *player, const char *path, int32_t width, int32_t height) {
  uint64_t stride = static_cast<uint64_t>(width) * 4;
  if (!vopa_mpv_frame_reserve(player, stride * static_cast<uint64_t>(height)))
    return false;
  if (!vopa_mpv_gpu_grab_rgba(player->gpu, width, height, player->frame_buf))
    return false;
  uint64_t len = 0;
  if (!vopa_mpv_pack_rgb24_tiff(player, player->frame_buf, stride, width, height, &len))
    return false;
  return vopa_mpv_write_all_file(path, player->out_buf, len);
}

}  // namespace

emacs_value f_gpu_available_p(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT {
  return vopa_mpv_bool(env, vopa_mpv_ensure_loaded(nullptr) && vopa_mpv_gpu_platform_available());
}

emacs_value f_create_gpu(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) EMACS_NOEXCEPT {
  emacs_value nil = vopa_mpv_nil(env);
  if (!vopa_mpv_ensure_loaded(nullptr) || !vopa_mpv_gpu_platform_available())
    return nil;
  vopa_mpv *player = vopa_mpv_record_for(vopa_mpv_init_handle(env, nargs, args, k_gpu_hwdec));
  if (player == nullptr)
    return nil;
  player->gpu = vopa_mpv_gpu_create(player->mpv, &g_mpv);
  if (player->gpu == nullptr) {
    vopa_mpv_discard(player);
    return nil;
  }
  return vopa_mpv_hand_to_lisp(env, player);
}

emacs_value f_gpu_redraw(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_gpu(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  vopa_mpv_gpu_request_redraw(player->gpu);
  return vopa_mpv_t(env);
}

emacs_value f_gpu_place_failed_p(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_gpu(env, args[0]);
  return vopa_mpv_bool(env, player != nullptr && vopa_mpv_gpu_place_failed(player->gpu) == 1);
}

emacs_value f_gpu_frame_count(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_gpu(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_make_int(env, 0);
  return vopa_mpv_make_int(env, static_cast<int64_t>(vopa_mpv_gpu_frame_count(player->gpu)));
}

emacs_value f_gpu_snapshot_tiff_file(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  emacs_value nil = vopa_mpv_nil(env);
  if (vopa_mpv_live_gpu(env, args[0]) == nullptr)
    return nil;
  char *path = vopa_mpv_copy_string(env, args[1]);
  int32_t width = vopa_mpv_read_int32(env, args[2]);
  int32_t height = vopa_mpv_read_int32(env, args[3]);
  // Reading the arguments can run Lisp; take the player afresh after it.
  vopa_mpv *player = vopa_mpv_live_gpu(env, args[0]);
  bool ok = player != nullptr && path != nullptr && vopa_mpv_size_ok(width, height, k_snapshot_max_side) &&
            vopa_mpv_gpu_snapshot(player, path, width, height);
  vopa_mpv_free(path);
  return ok ? vopa_mpv_t(env) : nil;
}
