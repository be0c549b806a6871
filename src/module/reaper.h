// Ending libmpv instances off Emacs's thread.  A killed player's render
// context and core can take a few hundred ms to go (libmpv waits for its
// core to give the video output up); Emacs hands them to a thread of
// their own and goes on.
#pragma once
#include <mpv/client.h>
#include <mpv/render.h>

struct vopa_mpv_gpu;

// Counts a libmpv instance that a player now owns, until it is reaped.
void vopa_mpv_instance_opened(void);
// Ends, in this order, GPU (an overlay already withdrawn from the screen,
// with its render context), RENDER_CTX and MPV, any of them null, on the
// reaper's thread.  Once the last instance is gone, the libraries' clean
// pages and the C library's free memory are given back.  Runs them on the
// caller when no thread can take them, and once the process exits.
void vopa_mpv_reap(vopa_mpv_gpu *gpu, mpv_render_context *render_ctx, mpv_handle *mpv);
// Players handed to the reaper and not yet wholly ended.
int vopa_mpv_reap_pending(void);
