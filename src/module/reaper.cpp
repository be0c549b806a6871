#include "module/reaper.h"

#include <pthread.h>

#include <atomic>

#include "gpu/gpu.h"
#include "module/alloc.h"
#include "module/exit_wait.h"
#include "mpv/api.h"

namespace {

struct vopa_mpv_reap_job {
  vopa_mpv_gpu *gpu;
  mpv_render_context *render_ctx;
  mpv_handle *mpv;
  vopa_mpv_reap_job *next;
};

// Instances owned by players or by jobs; any thread.
std::atomic<int> g_live_instances{0};

// Static initialisers, no destructors: the exit handler uses them while
// the process ends.  Everything below is guarded by g_reap_mutex.
pthread_mutex_t g_reap_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_reap_idle = PTHREAD_COND_INITIALIZER;
vopa_mpv_reap_job *g_queue_head = nullptr;
vopa_mpv_reap_job *g_queue_tail = nullptr;
// Jobs queued or running.
int g_pending = 0;
// A reaper thread runs; it ends once the queue is empty.
bool g_thread_running = false;
bool g_exit_handler_set = false;
// Set once the process exits: jobs run on their caller from then on.
bool g_exiting = false;

void vopa_mpv_reap_now(vopa_mpv_gpu *gpu, mpv_render_context *render_ctx, mpv_handle *mpv) {
  // Every render context goes before its core; the overlay's is freed on
  // its task thread, with its GL context current.
  vopa_mpv_gpu_destroy(gpu);
  if (render_ctx != nullptr)
    g_mpv.mpv_render_context_free(render_ctx);
  if (mpv != nullptr) {
    g_mpv.mpv_terminate_destroy(mpv);
    if (g_live_instances.fetch_sub(1, std::memory_order_acq_rel) == 1)
      vopa_mpv_give_back_library_pages();
  }
  vopa_mpv_release_free_memory();
}

void *vopa_mpv_reaper_main(void *) {
  pthread_setname_np(pthread_self(), "vopa-reaper");
  pthread_mutex_lock(&g_reap_mutex);
  while (g_queue_head != nullptr) {
    vopa_mpv_reap_job *job = g_queue_head;
    g_queue_head = job->next;
    if (g_queue_head == nullptr)
      g_queue_tail = nullptr;
    pthread_mutex_unlock(&g_reap_mutex);
    vopa_mpv_reap_now(job->gpu, job->render_ctx, job->mpv);
    vopa_mpv_free(job);
    pthread_mutex_lock(&g_reap_mutex);
    g_pending--;
  }
  // The last touch of shared state: the exit handler may let the process
  // end as soon as it sees this.
  g_thread_running = false;
  pthread_cond_broadcast(&g_reap_idle);
  pthread_mutex_unlock(&g_reap_mutex);
  return nullptr;
}

// libmpv must not be inside a job while the process runs its libraries'
// destructors: exit waits for the queue to empty.  A job that has not
// ended by the exit's deadline is stuck in libmpv (see exit_wait.h).
void vopa_mpv_reap_end(int status) {
  pthread_mutex_lock(&g_reap_mutex);
  g_exiting = true;
  while (g_thread_running && vopa_mpv_exit_wait(&g_reap_idle, &g_reap_mutex)) {
  }
  bool ended = !g_thread_running;
  pthread_mutex_unlock(&g_reap_mutex);
  if (!ended)
    vopa_mpv_leave_now(status);
}

// Reaper lock held: a thread for the queue, unless one runs.
bool vopa_mpv_reaper_ensure_thread(void) {
  if (g_thread_running)
    return true;
  if (!g_exit_handler_set) {
    if (!vopa_mpv_at_exit(vopa_mpv_reap_end))
      return false;
    g_exit_handler_set = true;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, vopa_mpv_reaper_main, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return false;
  g_thread_running = true;
  return true;
}

// Queues the job; false, nothing queued, when its caller must run it.
bool vopa_mpv_reap_queue(vopa_mpv_reap_job *job) {
  pthread_mutex_lock(&g_reap_mutex);
  bool queued = !g_exiting && vopa_mpv_reaper_ensure_thread();
  if (queued) {
    if (g_queue_tail != nullptr)
      g_queue_tail->next = job;
    else
      g_queue_head = job;
    g_queue_tail = job;
    g_pending++;
  }
  pthread_mutex_unlock(&g_reap_mutex);
  return queued;
}

}  // namespace

void vopa_mpv_instance_opened(void) { g_live_instances.fetch_add(1, std::memory_order_acq_rel); }

void vopa_mpv_reap(vopa_mpv_gpu *gpu, mpv_render_context *render_ctx, mpv_handle *mpv) {
  if (gpu == nullptr && render_ctx == nullptr && mpv == nullptr)
    return;
  auto *job = static_cast<vopa_mpv_reap_job *>(vopa_mpv_alloc(sizeof(vopa_mpv_reap_job)));
  if (job != nullptr) {
    *job = vopa_mpv_reap_job{gpu, render_ctx, mpv, nullptr};
    if (vopa_mpv_reap_queue(job))
      return;
    vopa_mpv_free(job);
  }
  vopa_mpv_reap_now(gpu, render_ctx, mpv);
}

int vopa_mpv_reap_pending(void) {
  pthread_mutex_lock(&g_reap_mutex);
  int pending = g_pending;
  pthread_mutex_unlock(&g_reap_mutex);
  return pending;
}
