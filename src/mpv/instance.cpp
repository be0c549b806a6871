#include "mpv/instance.h"

#include <clocale>
#include <cstdint>

#include "module/alloc.h"
#include "module/lisp.h"
#include "mpv/api.h"

namespace {

struct vopa_mpv_option {
  const char *name;
  const char *value;
};

// Video leaves only through the render API; the player idles with no file
// and at a file's end; terminal, config files and key bindings stay off.
// So do the built-in scripts that only a key or a config file reaches: the
// stats overlay and the console draw on the OSD, which is off, and auto
// profiles need config files.  Loaded, they set up the OSD's fonts before
// the first file opens (13 to 30 ms).  The ytdl hook stays, for web URLs.
const vopa_mpv_option k_fixed_options[] = {
    {"vo", "libmpv"},
    {"hwdec", nullptr},  // the caller's value
    {"video-timing-offset", "0"},
    {"idle", "yes"},
    {"keep-open", "yes"},
    {"osc", "no"},
    {"osd-level", "0"},
    {"terminal", "no"},
    {"config", "no"},
    {"input-default-bindings", "no"},
    {"input-vo-keyboard", "no"},
    {"sub-auto", "fuzzy"},
    {"ytdl", "yes"},
    {"load-stats-overlay", "no"},
    {"load-osd-console", "no"},
    {"load-auto-profiles", "no"},
    {"audio-client-name", "VOPA Video Player"},
};

void vopa_mpv_set_fixed_options(mpv_handle *mpv, const char *hwdec) {
  for (const vopa_mpv_option &option : k_fixed_options)
    g_mpv.mpv_set_option_string(mpv, option.name, option.value != nullptr ? option.value : hwdec);
}

// Elements that are not pairs are skipped; a pair whose name or value is not
// a string is not applied (Emacs then has the wrong-type error pending).
void vopa_mpv_apply_user_option(emacs_env *env, mpv_handle *mpv, emacs_value element) {
  if (!vopa_mpv_consp(env, element))
    return;
  char *name = vopa_mpv_copy_string(env, vopa_mpv_car(env, element));
  char *value = vopa_mpv_copy_string(env, vopa_mpv_cdr(env, element));
  if (name != nullptr && value != nullptr)
    g_mpv.mpv_set_option_string(mpv, name, value);
  vopa_mpv_free(name);
  vopa_mpv_free(value);
}

// The walk ends at the first tail that is not a pair, or at a cycle
// (Brent's check: the cursor meets a cell it passed at the last power of
// two).  A circular list is then handed to `length', which leaves Emacs's
// own circular-list error pending, as for any wrongly typed list.
void vopa_mpv_apply_user_options(emacs_env *env, mpv_handle *mpv, emacs_value list) {
  emacs_value rest = list;
  emacs_value mark = nullptr;
  uint64_t steps = 0;
  uint64_t power = 1;
  while (vopa_mpv_consp(env, rest)) {
    if (mark != nullptr && env->eq(env, rest, mark)) {
      vopa_mpv_call(env, "length", {list});
      return;
    }
    if (++steps == power) {
      mark = rest;
      power *= 2;
    }
    emacs_value element = vopa_mpv_car(env, rest);
    rest = vopa_mpv_cdr(env, rest);
    vopa_mpv_apply_user_option(env, mpv, element);
  }
}

}  // namespace

mpv_handle *vopa_mpv_init_handle(emacs_env *env, ptrdiff_t nargs, emacs_value *args, const char *hwdec) {
  std::setlocale(LC_NUMERIC, "C");
  vopa_mpv_limit_retained_memory();
  mpv_handle *mpv = g_mpv.mpv_create();
  if (mpv == nullptr)
    return nullptr;
  vopa_mpv_set_fixed_options(mpv, hwdec);
  if (vopa_mpv_has_arg(env, nargs, args, 0))
    vopa_mpv_apply_user_options(env, mpv, args[0]);
  if (g_mpv.mpv_initialize(mpv) < 0) {
    g_mpv.mpv_terminate_destroy(mpv);
    return nullptr;
  }
  return mpv;
}
