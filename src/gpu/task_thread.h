// The overlay's own serial task thread.  Every step of the overlay runs on
// it, one at a time: the exported functions run their body there while
// Emacs's thread waits, libmpv's update notifications queue tasks there,
// and the platform's window events are read there.  Nothing on it ever
// waits for Emacs's thread.
#pragma once

// One queued task.  The poster owns the node and keeps it alive until the
// task has run; a node is in the queue at most once at a time.
struct vopa_mpv_gpu_task {
  void (*fn)(void *arg);
  void *arg;
  vopa_mpv_gpu_task *next;
};

extern "C" {
// Runs FN(ARG) on the task thread and returns when it has run.  Called on
// the task thread itself, it runs FN at once.  false (FN not run) only when
// the thread cannot be started.
bool vopa_mpv_gpu_task_run(void (*fn)(void *), void *arg);
// Queues TASK without waiting: no lock and no allocation, so libmpv's
// threads may call it.  Needs the thread to be running (it is once any GPU
// record exists); false, and nothing queued, when it is not.
bool vopa_mpv_gpu_task_post(vopa_mpv_gpu_task *task);
// Whether the calling thread is the task thread.
bool vopa_mpv_gpu_on_task_thread(void);
// Task thread: watch FD (the platform's event connection) and run
// ON_READY(ARG) on the task thread whenever it is readable, and after each
// batch of tasks (a task may have left events buffered).  FD -1 stops.
void vopa_mpv_gpu_task_watch_fd(int fd, void (*on_ready)(void *), void *arg);
// Number of tasks started since the thread started (tests and benchmarks).
unsigned long long vopa_mpv_gpu_task_count(void);
// The task thread's kernel thread id, 0 before it runs (benchmarks).
int vopa_mpv_gpu_task_tid(void);
}
