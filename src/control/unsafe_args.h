// Command arguments that libmpv's core would act on in ways that stop or
// crash Emacs: files it opens while mpv_command waits, URLs that read the
// process's descriptors, and the pixel source of overlay-add, which it
// reads as memory.
#pragma once
#include <cstdint>

// 0 when ARGV (COUNT strings, libmpv's prefixes such as "no-osd" included)
// may go to libmpv, after replacing overlay-add's pixel source with the
// address of the module's own copy of the bytes, stored in *PIXELS for the
// caller to free once mpv_command has returned (libmpv copies them while
// the command runs).  Otherwise the libmpv error code to give instead:
// MPV_ERROR_INVALID_PARAMETER for a refused argument, MPV_ERROR_NOMEM.
int vopa_mpv_make_command_safe(char **argv, int64_t count, void **pixels);
