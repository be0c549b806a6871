// The process-wide table of the libmpv functions the module uses.  libmpv is
// opened at run time, so every call into it goes through g_mpv.
#pragma once
#include <mpv/client.h>
#include <mpv/render.h>

struct vopa_mpv_api {
  void *lib;
  int loaded;
  decltype(&::mpv_client_api_version) mpv_client_api_version;
  decltype(&::mpv_error_string) mpv_error_string;
  decltype(&::mpv_free) mpv_free;
  decltype(&::mpv_free_node_contents) mpv_free_node_contents;
  decltype(&::mpv_create) mpv_create;
  decltype(&::mpv_initialize) mpv_initialize;
  decltype(&::mpv_terminate_destroy) mpv_terminate_destroy;
  decltype(&::mpv_set_option_string) mpv_set_option_string;
  decltype(&::mpv_command) mpv_command;
  decltype(&::mpv_command_async) mpv_command_async;
  decltype(&::mpv_set_property) mpv_set_property;
  decltype(&::mpv_set_property_string) mpv_set_property_string;
  decltype(&::mpv_get_property) mpv_get_property;
  decltype(&::mpv_get_property_string) mpv_get_property_string;
  decltype(&::mpv_wait_event) mpv_wait_event;
  decltype(&::mpv_observe_property) mpv_observe_property;
  decltype(&::mpv_render_context_create) mpv_render_context_create;
  decltype(&::mpv_render_context_set_update_callback) mpv_render_context_set_update_callback;
  decltype(&::mpv_render_context_update) mpv_render_context_update;
  decltype(&::mpv_render_context_render) mpv_render_context_render;
  decltype(&::mpv_render_context_report_swap) mpv_render_context_report_swap;
  decltype(&::mpv_render_context_free) mpv_render_context_free;
};

extern vopa_mpv_api g_mpv;

// 1 when libmpv is loaded (now or earlier); PATH, when not null, is tried
// first.  Any thread; one that finds libmpv loading waits for it.
int vopa_mpv_ensure_loaded(const char *path);
// Starts loading libmpv (no explicit path) on a thread of its own, once,
// and returns at once: its 200-odd libraries take 100-200 ms to load.
// false when no thread could be started.
bool vopa_mpv_preload(void);
// Tries one library file; fills g_mpv and returns 1 only if all 22
// functions resolve.  Called with the load lock held (ensure_loaded).
int vopa_mpv_try_load_one(const char *path);
// Once no libmpv instance is left: the clean pages of libmpv's libraries
// leave the resident set (tens of MB after a 1080p video).  Any thread; a
// player made meanwhile only faults the pages it runs back in.
void vopa_mpv_give_back_library_pages(void);
