// vopa-video-mpv--native-gpu-configure: reads Lisp's placement request and
// hands it to the overlay.
#include <cstdlib>

#include "gpu/gpu.h"
#include "module/alloc.h"
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"

namespace {

// TITLE: nil, or a string; a value that cannot be copied gives no title.
char *read_title(emacs_env *env, emacs_value value) {
  if (!vopa_mpv_truthy(env, value))
    return nullptr;
  return vopa_mpv_copy_string(env, value);
}

// WINDOW-ID: an integer (negative counts as 0), or a text in C's base-0
// notation; no step of the placement consults it.
uint64_t read_window_id(emacs_env *env, ptrdiff_t nargs, emacs_value *args) {
  if (!vopa_mpv_has_arg(env, nargs, args, 12))
    return 0;
  emacs_value value = args[12];
  if (vopa_mpv_integerp(env, value)) {
    int64_t id = vopa_mpv_read_int64(env, value);
    return id < 0 ? 0 : static_cast<uint64_t>(id);
  }
  char *text = vopa_mpv_copy_string(env, value);
  uint64_t id = text == nullptr ? 0 : std::strtoull(text, nullptr, 0);
  vopa_mpv_free(text);
  return id;
}

}  // namespace

emacs_value f_gpu_configure(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_gpu(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  char *title = read_title(env, args[1]);
  double frame_x = vopa_mpv_read_double(env, args[2]);
  double frame_y = vopa_mpv_read_double(env, args[3]);
  double frame_w = vopa_mpv_read_double(env, args[4]);
  double frame_h = vopa_mpv_read_double(env, args[5]);
  bool child = vopa_mpv_truthy(env, args[6]);
  double x = vopa_mpv_read_double(env, args[7]);
  double y = vopa_mpv_read_double(env, args[8]);
  double w = vopa_mpv_read_double(env, args[9]);
  double h = vopa_mpv_read_double(env, args[10]);
  bool show = vopa_mpv_truthy(env, args[11]);
  uint64_t window_id = read_window_id(env, nargs, args);
  // Reading may have run Lisp (a finalizer) that tore this player down.
  bool placed = player->gpu != nullptr && vopa_mpv_gpu_configure(player->gpu, window_id, title, child, show, frame_x,
                                                                 frame_y, frame_w, frame_h, x, y, w, h);
  vopa_mpv_free(title);
  return vopa_mpv_bool(env, placed);
}
