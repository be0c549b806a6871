// The synchronous render functions: the current frame, rendered at the
// size asked for, returned as an image or written to a file.
#include "module/alloc.h"
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"
#include "render/encode.h"
#include "render/file_writer.h"
#include "render/render.h"

namespace {

// Raw bytes go to Lisp as one string; this keeps it at most 12 MB.
constexpr int32_t k_max_raw_side = 2048;

using vopa_mpv_encoder = bool (*)(vopa_mpv *, const uint8_t *, uint64_t, int32_t, int32_t, uint64_t *);

// Renders and encodes into out_buf; *LEN gets the encoded length.
bool vopa_mpv_render_encode(vopa_mpv *player, int32_t width, int32_t height, vopa_mpv_encoder encode,
                            uint64_t *len) {
  uint64_t stride = 0;
  if (!vopa_mpv_render_sw(player, width, height, &stride))
    return false;
  return encode(player, player->frame_buf, stride, width, height, len);
}

emacs_value vopa_mpv_render_string(emacs_env *env, vopa_mpv *player, int32_t width, int32_t height,
                                   int32_t max_side, vopa_mpv_encoder encode) {
  uint64_t len = 0;
  if (!vopa_mpv_size_ok(width, height, max_side) || !vopa_mpv_render_encode(player, width, height, encode, &len))
    return vopa_mpv_nil(env);
  return vopa_mpv_make_bytes(env, player->out_buf, len);
}

// The string functions that take PLAYER W H and nothing else.
emacs_value vopa_mpv_render_sized(emacs_env *env, emacs_value *args, int32_t max_side, vopa_mpv_encoder encode) {
  vopa_mpv *player = vopa_mpv_live_sw_idle(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  int32_t width = vopa_mpv_read_int32(env, args[1]);
  int32_t height = vopa_mpv_read_int32(env, args[2]);
  return vopa_mpv_render_string(env, player, width, height, max_side, encode);
}

bool vopa_mpv_render_to_file(vopa_mpv *player, const char *path, int32_t width, int32_t height) {
  uint64_t len = 0;
  return vopa_mpv_size_ok(width, height, VOPA_MPV_MAX_SIDE) &&
         vopa_mpv_render_encode(player, width, height, vopa_mpv_pack_rgb24_tiff, &len) &&
         vopa_mpv_write_all_file(path, player->out_buf, len);
}

}  // namespace

emacs_value f_render_ppm(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  return vopa_mpv_render_sized(env, args, VOPA_MPV_MAX_SIDE, vopa_mpv_pack_ppm);
}

emacs_value f_render_tiff(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  return vopa_mpv_render_sized(env, args, VOPA_MPV_MAX_SIDE, vopa_mpv_pack_rgb24_tiff);
}

emacs_value f_render_tiff_file(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_sw_idle(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  char *path = vopa_mpv_copy_string(env, args[1]);
  int32_t width = vopa_mpv_read_int32(env, args[2]);
  int32_t height = vopa_mpv_read_int32(env, args[3]);
  bool written = path != nullptr && vopa_mpv_render_to_file(player, path, width, height);
  vopa_mpv_free(path);
  return vopa_mpv_bool(env, written);
}

emacs_value f_render_raw(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_sw_idle(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  int32_t width = vopa_mpv_read_int32(env, args[1]);
  int32_t height = vopa_mpv_read_int32(env, args[2]);
  vopa_mpv_encoder encode = vopa_mpv_is_symbol(env, args[3], "gray") ? vopa_mpv_pack_raw_gray : vopa_mpv_pack_raw_rgb;
  return vopa_mpv_render_string(env, player, width, height, k_max_raw_side, encode);
}

// Registered for callers that probe for it; there is nothing to draw on.
emacs_value f_render_canvas(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT {
  return vopa_mpv_nil(env);
}
