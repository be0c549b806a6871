// vopa-video-mpv--native-quiet-sound-libraries: the sound libraries under
// libmpv tell of each output that fails to open on standard error.  In
// `emacs -nw' that is the terminal Emacs draws on, where their text lands
// over the picture until Emacs paints the frame again; the package asks for
// quiet then.  Their words are not lost to anyone: Emacs paints over them.
#include <dlfcn.h>

#include <cstdlib>

#include "module/handlers.h"
#include "module/lisp.h"
#include "mpv/api.h"

namespace {

// ALSA's error handler; its default one prints to standard error.
using vopa_mpv_alsa_handler = void (*)(const char *file, int line, const char *function, int err,
                                       const char *fmt, ...);

void vopa_mpv_alsa_quiet(const char *, int, const char *, int, const char *, ...) {}

// Sets ALSA's handler when libasound is loaded (libmpv brings it); true then.
// Process-wide, as ALSA has it.  Emacs's own `play-sound' quiets ALSA
// while it opens a device and then puts ALSA's default handler back,
// which is why the package asks again for every new player and after each
// `play-sound'.
bool vopa_mpv_quiet_alsa() {
  void *lib = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
  if (lib == nullptr)
    return false;
  auto set = reinterpret_cast<int (*)(vopa_mpv_alsa_handler)>(dlsym(lib, "snd_lib_error_set_handler"));
  bool quiet = set != nullptr && set(vopa_mpv_alsa_quiet) == 0;
  dlclose(lib);
  return quiet;
}

}  // namespace

emacs_value f_quiet_sound_libraries(emacs_env *env, ptrdiff_t, emacs_value *, void *) EMACS_NOEXCEPT {
  if (!vopa_mpv_ensure_loaded(nullptr))
    return vopa_mpv_nil(env);
  // PipeWire reads its log level when a player first opens it.  A level the
  // user chose stays.  Once the variable is there, later calls change
  // nothing, so only the first, before any player's threads, writes the
  // environment.
  setenv("PIPEWIRE_DEBUG", "0", 0);
  return vopa_mpv_bool(env, vopa_mpv_quiet_alsa());
}
