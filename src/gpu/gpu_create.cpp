// Whether an overlay can be made, and making one.
#include <dlfcn.h>

#include "gpu/gpu.h"
#include "gpu/gpu_record.h"
#include "gpu/platform.h"

namespace {

// Builds an overlay in stages on the task thread: configuration, OpenGL context, record, render
// context, view with its layer, and libmpv's update callback last. A stage that fails releases
// what the earlier ones made, so the caller gets a complete overlay or null. The exported calls
// pass a struct on their own stack to a body run by vopa_mpv_gpu_task_run, and read the result
// from it afterwards.
struct vopa_mpv_gpu_create_call {
  mpv_handle *mpv;
  vopa_mpv_api *api;
  vopa_mpv_gpu *result;
};

struct vopa_mpv_gpu_available_call {
  int result;
};

void vopa_mpv_gpu_available_body(void *data) {
  vopa_mpv_gpu_available_call *call = static_cast<vopa_mpv_gpu_available_call *>(data);
  const vopa_mpv_gpu_platform *platform = vopa_mpv_gpu_platform_get();
  call->result = platform != nullptr && platform->available() ? 1 : 0;
  // The probe makes no overlay, so the display is given back unless an existing overlay still
  // needs it.
  vopa_mpv_gpu_release_if_unused(platform);
}

// Returns libmpv's result, or -1 when the context cannot be made current; the caller takes any
// negative value as failure.
int vopa_mpv_gpu_create_render_context(vopa_mpv_gpu *gpu) {
  char api_type[] = MPV_RENDER_API_TYPE_OPENGL;
  mpv_opengl_init_params init = {vopa_gl_get_proc_address, nullptr};
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, api_type},
      {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  const vopa_mpv_gpu_platform *platform = vopa_mpv_gpu_platform_get();
  int rc = -1;
  pthread_mutex_lock(&gpu->ctx_lock);
  // No layer exists yet, so the context is made current without a surface; libmpv needs it current
  // to create its renderer.
  if (platform->make_current(gpu->gl_ctx, nullptr))
    rc = gpu->api->mpv_render_context_create(&gpu->render_ctx, gpu->mpv, params);
  pthread_mutex_unlock(&gpu->ctx_lock);
  return rc;
}

void *vopa_mpv_gpu_choose_config(const vopa_mpv_gpu_platform *platform) {
  void *config = platform->choose_config(VOPA_MPV_GPU_CONFIG_PRIMARY);
  if (config == nullptr)
    config = platform->choose_config(VOPA_MPV_GPU_CONFIG_FALLBACK);
  return config;
}

// The record with its render context, or null with everything released.
vopa_mpv_gpu *vopa_mpv_gpu_make_record(const vopa_mpv_gpu_platform *platform, mpv_handle *mpv,
                                       vopa_mpv_api *api) {
  void *config = vopa_mpv_gpu_choose_config(platform);
  if (config == nullptr)
    return nullptr;
  void *gl_ctx = platform->create_context(config);
  if (gl_ctx == nullptr) {
    platform->release_config(config);
    return nullptr;
  }
  // Until the record holds them, the context and configuration belong to this function, which
  // releases them itself if the allocation fails.
  vopa_mpv_gpu *gpu = vopa_mpv_gpu_record_new();
  if (gpu == nullptr) {
    platform->release_context(gl_ctx);
    platform->release_config(config);
    return nullptr;
  }
  gpu->api = api;
  gpu->mpv = mpv;
  gpu->config = config;
  gpu->gl_ctx = gl_ctx;
  // The creation reference, dropped at the end of the destroy body; each queued task holds one
  // more.
  gpu->refs.store(1, std::memory_order_relaxed);
  gpu->update_task = {vopa_mpv_gpu_update_task, gpu, nullptr};
  gpu->redraw_task = {vopa_mpv_gpu_redraw_task, gpu, nullptr};
  gpu->place_task = {vopa_mpv_gpu_place_task, gpu, nullptr};
  gpu->withdraw_task = {vopa_mpv_gpu_withdraw_task, gpu, nullptr};
  if (vopa_mpv_gpu_create_render_context(gpu) < 0 || gpu->render_ctx == nullptr) {
    // The attempt may have left the context current, so it is detached before being released.
    platform->clear_current();
    platform->release_context(gl_ctx);
    platform->release_config(config);
    // Freed directly rather than by dropping the reference: no callback is set and no task is
    // queued, so nobody else holds the record.
    vopa_mpv_gpu_record_free(gpu);
    return nullptr;
  }
  return gpu;
}

// Gives the record its view and layer; on failure releases the record whole.
bool vopa_mpv_gpu_attach_view(const vopa_mpv_gpu_platform *platform, vopa_mpv_gpu *gpu) {
  vopa_mpv_gpu_host *view = platform->create_view(gpu, gpu->config);
  // A null view gives a null layer, so the one test below covers both failures.
  void *layer = view != nullptr ? platform->view_layer(view) : nullptr;
  if (layer == nullptr) {
    // Goes before the context's release, because libmpv frees its renderer with that context
    // current.
    vopa_mpv_gpu_free_render_context(gpu);
    platform->release_context(gpu->gl_ctx);
    platform->release_config(gpu->config);
    vopa_mpv_gpu_record_free(gpu);
    if (view != nullptr)
      platform->release_view(view);
    return false;
  }
  gpu->view = view;
  gpu->layer = layer;
  // The swap interval belongs to the surface the context draws to.
  pthread_mutex_lock(&gpu->ctx_lock);
  if (platform->make_current(gpu->gl_ctx, layer))
    platform->set_swap_interval_0(gpu->gl_ctx, layer);
  pthread_mutex_unlock(&gpu->ctx_lock);
  return true;
}

void vopa_mpv_gpu_create_body(void *data) {
  vopa_mpv_gpu_create_call *call = static_cast<vopa_mpv_gpu_create_call *>(data);
  const vopa_mpv_gpu_platform *platform = vopa_mpv_gpu_platform_get();
  if (platform == nullptr)
    return;
  vopa_mpv_gpu *gpu = vopa_mpv_gpu_make_record(platform, call->mpv, call->api);
  // Either step has already released everything when it fails, so the record must not be touched
  // here; the result stays null.
  if (gpu == nullptr || !vopa_mpv_gpu_attach_view(platform, gpu)) {
    vopa_mpv_gpu_release_if_unused(platform);
    return;
  }
  // Counted while the overlay lives, so that a later probe or failed creation does not release the
  // display under it.
  vopa_mpv_gpu_overlay_made();
  // Last: from here on libmpv may queue update tasks for the record.
  gpu->api->mpv_render_context_set_update_callback(gpu->render_ctx, vopa_mpv_gpu_on_update, gpu);
  call->result = gpu;
}

}  // namespace

int vopa_mpv_gpu_platform_available(void) {
  vopa_mpv_gpu_available_call call = {0};
  if (vopa_mpv_gpu_platform_get() == nullptr || !vopa_mpv_gpu_task_run(vopa_mpv_gpu_available_body, &call))
    return 0;
  return call.result;
}

vopa_mpv_gpu *vopa_mpv_gpu_create(mpv_handle *mpv, vopa_mpv_api *api) {
  if (mpv == nullptr || api == nullptr)
    return nullptr;
  vopa_mpv_gpu_create_call call = {mpv, api, nullptr};
  if (!vopa_mpv_gpu_task_run(vopa_mpv_gpu_create_body, &call))
    return nullptr;
  return call.result;
}

void *vopa_gl_get_proc_address(void *, const char *name) {
  const vopa_mpv_gpu_platform *platform = vopa_mpv_gpu_platform_get();
  void *address = platform != nullptr ? platform->gl_proc(name) : nullptr;
  // Names the platform does not resolve are looked up among the symbols already loaded in the
  // process; null when that fails too.
  if (address == nullptr)
    address = dlsym(RTLD_DEFAULT, name);
  return address;
}
