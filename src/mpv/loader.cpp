#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "module/exit_wait.h"
#include "module/object_pages.h"
#include "mpv/api.h"

vopa_mpv_api g_mpv;

namespace {

// libmpv and what its loading brought in: filled under the load lock,
// read once libmpv is loaded.  A library another thread loads while libmpv
// loads counts as libmpv's (its clean pages are dropped with theirs).
vopa_mpv_objects g_mpv_objects;
// Held while libmpv loads, by Emacs's thread or the preloading thread;
// g_loaded says, without it, that the table is filled.
std::mutex g_load_mutex;
std::atomic<int> g_loaded{0};
std::atomic<bool> g_preload_started{false};
// Set under the load lock once the process exits: no load starts then.
bool g_exiting = false;

#ifdef __APPLE__
const char *const k_sibling_names[] = {"libmpv.2.dylib", "libmpv.dylib"};
const char *const k_fixed_names[] = {
    "libmpv.2.dylib", "/opt/homebrew/lib/libmpv.2.dylib", "/usr/local/lib/libmpv.2.dylib",
    "libmpv.dylib",   "/opt/homebrew/lib/libmpv.dylib",   "/usr/local/lib/libmpv.dylib",
};
#else
const char *const k_sibling_names[] = {"libmpv.so.2", "libmpv.so"};
// Bare names: left to the dynamic loader's own search.
const char *const k_fixed_names[] = {"libmpv.so.2", "libmpv.so.1", "libmpv.so"};
#endif

constexpr size_t k_sibling_buffer = 1024;

constexpr int k_symbol_count = 22;

// Symbol names in table order; the table is filled from them in one step.
const char *const k_symbols[k_symbol_count] = {
    "mpv_client_api_version",
    "mpv_error_string",
    "mpv_free",
    "mpv_free_node_contents",
    "mpv_create",
    "mpv_initialize",
    "mpv_terminate_destroy",
    "mpv_set_option_string",
    "mpv_command",
    "mpv_set_property",
    "mpv_set_property_string",
    "mpv_get_property",
    "mpv_get_property_string",
    "mpv_wait_event",
    "mpv_observe_property",
    "mpv_render_context_create",
    "mpv_render_context_set_update_callback",
    "mpv_render_context_update",
    "mpv_render_context_render",
    "mpv_render_context_report_swap",
    "mpv_render_context_free",
    "mpv_command_async",
};

template <typename Fn>
void vopa_mpv_store(Fn &slot, void *address) {
  slot = reinterpret_cast<Fn>(address);
}

void vopa_mpv_fill_table(void *lib, void *const found[k_symbol_count]) {
  vopa_mpv_store(g_mpv.mpv_client_api_version, found[0]);
  vopa_mpv_store(g_mpv.mpv_error_string, found[1]);
  vopa_mpv_store(g_mpv.mpv_free, found[2]);
  vopa_mpv_store(g_mpv.mpv_free_node_contents, found[3]);
  vopa_mpv_store(g_mpv.mpv_create, found[4]);
  vopa_mpv_store(g_mpv.mpv_initialize, found[5]);
  vopa_mpv_store(g_mpv.mpv_terminate_destroy, found[6]);
  vopa_mpv_store(g_mpv.mpv_set_option_string, found[7]);
  vopa_mpv_store(g_mpv.mpv_command, found[8]);
  vopa_mpv_store(g_mpv.mpv_set_property, found[9]);
  vopa_mpv_store(g_mpv.mpv_set_property_string, found[10]);
  vopa_mpv_store(g_mpv.mpv_get_property, found[11]);
  vopa_mpv_store(g_mpv.mpv_get_property_string, found[12]);
  vopa_mpv_store(g_mpv.mpv_wait_event, found[13]);
  vopa_mpv_store(g_mpv.mpv_observe_property, found[14]);
  vopa_mpv_store(g_mpv.mpv_render_context_create, found[15]);
  vopa_mpv_store(g_mpv.mpv_render_context_set_update_callback, found[16]);
  vopa_mpv_store(g_mpv.mpv_render_context_update, found[17]);
  vopa_mpv_store(g_mpv.mpv_render_context_render, found[18]);
  vopa_mpv_store(g_mpv.mpv_render_context_report_swap, found[19]);
  vopa_mpv_store(g_mpv.mpv_render_context_free, found[20]);
  vopa_mpv_store(g_mpv.mpv_command_async, found[21]);
  g_mpv.lib = lib;
  g_mpv.loaded = 1;
  g_loaded.store(1, std::memory_order_release);
}

// The libmpv files beside the module's own file, when their paths fit.
int vopa_mpv_try_siblings(void) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&vopa_mpv_try_load_one), &info) == 0 || info.dli_fname == nullptr)
    return 0;
  const char *slash = std::strrchr(info.dli_fname, '/');
  if (slash == nullptr)
    return 0;
  size_t dir_len = static_cast<size_t>(slash - info.dli_fname);
  char candidate[k_sibling_buffer];
  for (const char *name : k_sibling_names) {
    size_t name_len = std::strlen(name);
    // Directory, '/', name and NUL must stay below the buffer's size.
    if (dir_len + 1 + name_len + 1 >= k_sibling_buffer)
      continue;
    std::memcpy(candidate, info.dli_fname, dir_len + 1);
    std::memcpy(candidate + dir_len + 1, name, name_len + 1);
    if (vopa_mpv_try_load_one(candidate))
      return 1;
  }
  return 0;
}

int vopa_mpv_load_in_order(const char *path) {
  if (path != nullptr && vopa_mpv_try_load_one(path))
    return 1;
  if (vopa_mpv_try_load_one(std::getenv("VOPA_VIDEO_MPV_LIBRARY")))
    return 1;
  if (vopa_mpv_try_siblings())
    return 1;
  for (const char *name : k_fixed_names)
    if (vopa_mpv_try_load_one(name))
      return 1;
  return 0;
}

// Exit with the preload thread inside dlopen ran the destructors of loaded
// libraries beside the constructors of loading ones, both under the
// dynamic loader's lock: Emacs never exited.  Exit waits for that load,
// and leaves at once when it does not end (see exit_wait.h).
void vopa_mpv_end_loads(int status) {
  if (!vopa_mpv_exit_lock(g_load_mutex))
    vopa_mpv_leave_now(status);
  g_exiting = true;
  g_load_mutex.unlock();
}

void *vopa_mpv_preload_main(void *) {
  // Named from inside: the detached thread may be gone before its creator
  // could name it.
  pthread_setname_np(pthread_self(), "vopa-preload");
  vopa_mpv_ensure_loaded(nullptr);
  return nullptr;
}

}  // namespace

int vopa_mpv_try_load_one(const char *path) {
  if (path == nullptr || path[0] == '\0')
    return 0;
  int loaded_before = vopa_mpv_objects_loaded();
  void *lib = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr)
    return 0;
  void *found[k_symbol_count];
  for (int i = 0; i < k_symbol_count; i++) {
    found[i] = dlsym(lib, k_symbols[i]);
    if (found[i] == nullptr) {
      dlclose(lib);
      return 0;
    }
  }
  vopa_mpv_fill_table(lib, found);
  vopa_mpv_objects_keep_new(&g_mpv_objects, loaded_before);
  return 1;
}

void vopa_mpv_give_back_library_pages(void) {
  // A preload may be filling the set still: its table is ready before it.
  std::lock_guard<std::mutex> lock(g_load_mutex);
  vopa_mpv_objects_give_back(&g_mpv_objects);
}

int vopa_mpv_ensure_loaded(const char *path) {
  if (g_loaded.load(std::memory_order_acquire) == 1)
    return 1;
  // A preload under way: waiting for it is shorter than loading anew.
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (g_loaded.load(std::memory_order_acquire) == 1)
    return 1;
  return g_exiting ? 0 : vopa_mpv_load_in_order(path);
}

bool vopa_mpv_preload(void) {
  if (g_loaded.load(std::memory_order_acquire) == 1 || g_preload_started.exchange(true, std::memory_order_acq_rel))
    return true;
  if (!vopa_mpv_at_exit(vopa_mpv_end_loads)) {
    g_preload_started.store(false, std::memory_order_release);
    return false;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, vopa_mpv_preload_main, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_preload_started.store(false, std::memory_order_release);
    return false;
  }
  return true;
}
