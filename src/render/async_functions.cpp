// The background renderer's Lisp functions: start the worker, change its
// size and pace, take the newest finished ring file, free its buffers.
#include <sys/stat.h>

#include <cstring>

#include "module/alloc.h"
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"
#include "render/async.h"
#include "render/render.h"

namespace {

// Whether the file NAME is still there with at least LEN bytes: something
// outside (a temp cleaner, a full disk's clean-up) may have removed or cut
// it since the worker wrote it, and a caller must never be handed that.
bool vopa_mpv_file_is_whole(const char *name, uint64_t len) {
  struct stat st {};
  return stat(name, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= len;
}

}  // namespace

emacs_value f_async_start(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_sw(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  // A running worker keeps its prefix, size and pace.
  if (player->async_running.load(std::memory_order_acquire) != 0)
    return vopa_mpv_t(env);
  char *prefix = vopa_mpv_copy_string(env, args[1]);
  int32_t width = vopa_mpv_read_int32(env, args[2]);
  int32_t height = vopa_mpv_read_int32(env, args[3]);
  int32_t fps = vopa_mpv_has_arg(env, nargs, args, 4) ? vopa_mpv_read_int32(env, args[4]) : 0;
  bool started = prefix != nullptr && std::strlen(prefix) <= VOPA_MPV_PREFIX_MAX &&
                 vopa_mpv_size_ok(width, height, VOPA_MPV_MAX_SIDE) &&
                 vopa_mpv_async_launch(player, prefix, width, height, fps);
  vopa_mpv_free(prefix);
  return vopa_mpv_bool(env, started);
}

// With FPS, the pace changes too, before the render it asks for.
emacs_value f_async_resize(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_async(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  int32_t width = vopa_mpv_read_int32(env, args[1]);
  int32_t height = vopa_mpv_read_int32(env, args[2]);
  if (!vopa_mpv_size_ok(width, height, VOPA_MPV_MAX_SIDE))
    return vopa_mpv_nil(env);
  if (vopa_mpv_has_arg(env, nargs, args, 3))
    vopa_mpv_async_set_pace(player, vopa_mpv_read_int32(env, args[3]));
  vopa_mpv_async_resize(player, width, height);
  return vopa_mpv_t(env);
}

emacs_value f_async_take(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_async(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  vopa_mpv_take take;
  if (!vopa_mpv_async_take(player, &take))
    return vopa_mpv_nil(env);
  char name[VOPA_MPV_RING_NAME_SIZE];
  vopa_mpv_ring_name(player, take.slot, name);
  if (!vopa_mpv_file_is_whole(name, take.len))
    return vopa_mpv_nil(env);
  return vopa_mpv_call(env, "list",
                       {vopa_mpv_make_int(env, take.slot), vopa_mpv_make_text(env, name),
                        vopa_mpv_make_int(env, static_cast<int64_t>(take.seq)),
                        vopa_mpv_make_int(env, take.width), vopa_mpv_make_int(env, take.height)});
}

emacs_value f_async_free_buffers(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_async(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  vopa_mpv_async_shed(player);
  return vopa_mpv_t(env);
}
