#include "module/exit_wait.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

#ifdef __GLIBC__
// Exit handlers run one after another on the exiting thread: the first
// wait fixes the deadline for all.
bool g_deadline_set = false;
timespec g_deadline;

const timespec *vopa_mpv_exit_deadline(void) {
  if (!g_deadline_set) {
    clock_gettime(CLOCK_MONOTONIC, &g_deadline);
    g_deadline.tv_sec += k_exit_wait_seconds;
    g_deadline_set = true;
  }
  return &g_deadline;
}

bool vopa_mpv_exit_deadline_passed(void) {
  const timespec *deadline = vopa_mpv_exit_deadline();
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

void vopa_mpv_run_handler(int status, void *handler) { reinterpret_cast<void (*)(int)>(handler)(status); }
#else
// Registered from Emacs's thread only; run last first, as atexit does.
// The status is never used: with no deadline, no handler leaves early.
constexpr int k_handlers = 4;
void (*g_handlers[k_handlers])(int) = {};
int g_handler_count = 0;

void vopa_mpv_run_handlers(void) {
  for (int i = g_handler_count; i-- > 0;)
    g_handlers[i](EXIT_FAILURE);
}
#endif

}  // namespace

bool vopa_mpv_at_exit(void (*handler)(int status)) {
#ifdef __GLIBC__
  return on_exit(vopa_mpv_run_handler, reinterpret_cast<void *>(handler)) == 0;
#else
  if (g_handler_count == k_handlers || (g_handler_count == 0 && std::atexit(vopa_mpv_run_handlers) != 0))
    return false;
  g_handlers[g_handler_count++] = handler;
  return true;
#endif
}

bool vopa_mpv_exit_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
#ifdef __GLIBC__
  return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, vopa_mpv_exit_deadline()) != ETIMEDOUT;
#else
  pthread_cond_wait(cond, mutex);
  return true;
#endif
}

bool vopa_mpv_exit_lock(std::mutex &lock) {
#ifdef __GLIBC__
  // Polled: a timed lock of a std::mutex is not to be had, and this runs
  // once, at exit, while a library loads.
  while (!lock.try_lock()) {
    if (vopa_mpv_exit_deadline_passed())
      return false;
    timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
#else
  lock.lock();
#endif
  return true;
}

void vopa_mpv_leave_now(int status) {
  // What Emacs printed last must still reach its reader.  Without the
  // streams' locks, as exit itself flushes: a thread stuck in libmpv may
  // hold one.
#ifdef __GLIBC__
  fflush_unlocked(stdout);
  fflush_unlocked(stderr);
#else
  std::fflush(nullptr);
#endif
  _exit(status);
}
