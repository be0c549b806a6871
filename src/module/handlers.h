// The handlers of the Lisp functions, one per row of the function table.
// Each is f_ plus the tail of its Lisp name after vopa-video-mpv--native-.
#pragma once
#include <emacs-module.h>

#define VOPA_MPV_HANDLER(name) \
  emacs_value name(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *data) EMACS_NOEXCEPT

VOPA_MPV_HANDLER(f_available_p);     // mpv/library_functions.cpp
VOPA_MPV_HANDLER(f_version);         // mpv/library_functions.cpp
VOPA_MPV_HANDLER(f_preload);         // mpv/library_functions.cpp
VOPA_MPV_HANDLER(f_quiet_sound_libraries); // mpv/quiet_sound.cpp
VOPA_MPV_HANDLER(f_create);          // module/player_functions.cpp
VOPA_MPV_HANDLER(f_destroy);         // module/player_functions.cpp
VOPA_MPV_HANDLER(f_teardowns_pending); // module/player_functions.cpp
VOPA_MPV_HANDLER(f_gpu_available_p); // gpu/gpu_functions.cpp
VOPA_MPV_HANDLER(f_create_gpu);      // gpu/gpu_functions.cpp
VOPA_MPV_HANDLER(f_gpu_configure);   // gpu/configure_function.cpp
VOPA_MPV_HANDLER(f_gpu_redraw);      // gpu/gpu_functions.cpp
VOPA_MPV_HANDLER(f_gpu_place_failed_p); // gpu/gpu_functions.cpp
VOPA_MPV_HANDLER(f_gpu_frame_count); // gpu/gpu_functions.cpp
VOPA_MPV_HANDLER(f_gpu_snapshot_tiff_file); // gpu/gpu_functions.cpp
VOPA_MPV_HANDLER(f_command);         // control/command.cpp
VOPA_MPV_HANDLER(f_command_async);   // control/command.cpp
VOPA_MPV_HANDLER(f_set_property);    // control/property.cpp
VOPA_MPV_HANDLER(f_get_property);    // control/property.cpp
VOPA_MPV_HANDLER(f_poll_events);     // control/events.cpp
VOPA_MPV_HANDLER(f_observe_property); // control/events.cpp
VOPA_MPV_HANDLER(f_frame_ready_p);   // render/frame_ready.cpp
VOPA_MPV_HANDLER(f_render_ppm);      // render/render_functions.cpp
VOPA_MPV_HANDLER(f_render_tiff);     // render/render_functions.cpp
VOPA_MPV_HANDLER(f_render_tiff_file); // render/render_functions.cpp
VOPA_MPV_HANDLER(f_render_raw);      // render/render_functions.cpp
VOPA_MPV_HANDLER(f_render_canvas);   // render/render_functions.cpp
VOPA_MPV_HANDLER(f_cell_lines);      // render/cells_function.cpp
VOPA_MPV_HANDLER(f_cell_paint);      // render/cell_paint.cpp
VOPA_MPV_HANDLER(f_render_cells);    // render/cells_function.cpp
VOPA_MPV_HANDLER(f_async_start);     // render/async_functions.cpp
VOPA_MPV_HANDLER(f_async_resize);    // render/async_functions.cpp
VOPA_MPV_HANDLER(f_async_take);      // render/async_functions.cpp
VOPA_MPV_HANDLER(f_async_free_buffers);  // render/async_functions.cpp
