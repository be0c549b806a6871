/*
 * Runs queued callbacks one at a time on a single detached thread. Pushing a node onto a lock-free
 * stack and writing an eventfd wakes the thread, which takes the whole stack, restores posting
 * order, runs it and then calls the watch callback. A synchronous call starts the thread on first
 * use and blocks on a semaphore kept, with its node, on the caller's stack. An asynchronous post
 * works only once the thread has been started.
 */
#include "gpu/task_thread.h"

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace {

// Posted tasks, newest first; the thread takes them all at once.
std::atomic<vopa_mpv_gpu_task *> g_task_head{nullptr};
// Wakes the thread: written by posters, read by the thread.
std::atomic<int> g_task_wake_fd{-1};
std::mutex g_task_start_mutex;
pthread_t g_task_thread;
std::atomic<bool> g_task_started{false};
std::atomic<unsigned long long> g_task_count{0};

// Task thread only: the platform's event source.
int g_watch_fd = -1;
void (*g_watch_fn)(void *) = nullptr;
void *g_watch_arg = nullptr;

// Set only by the thread's main function, so a nested synchronous call can tell that waiting would
// block the one thread able to serve it.
thread_local bool t_on_task_thread = false;
std::atomic<int> g_task_tid{0};

void vopa_mpv_gpu_task_wake(void) {
  uint64_t one = 1;
  // A full counter still wakes the thread; nothing to do about a failure.
  ssize_t written = write(g_task_wake_fd.load(std::memory_order_acquire), &one, sizeof one);
  (void)written;
}

// Runs the queued tasks in the order they were posted.
void vopa_mpv_gpu_task_drain(void) {
  // Taking the whole list in one exchange avoids popping single nodes against concurrent pushes.
  // Later posts build a new list and write the eventfd again.
  vopa_mpv_gpu_task *list = g_task_head.exchange(nullptr, std::memory_order_acq_rel);
  vopa_mpv_gpu_task *ordered = nullptr;
  // Posting A, B, C leaves C, B, A on the stack; this reversal gives back A, B, C.
  while (list != nullptr) {
    vopa_mpv_gpu_task *next = list->next;
    list->next = ordered;
    ordered = list;
    list = next;
  }
  while (ordered != nullptr) {
    vopa_mpv_gpu_task *task = ordered;
    ordered = task->next;
    // The node may be reused (or freed) by the task itself.
    void (*fn)(void *) = task->fn;
    void *arg = task->arg;
    g_task_count.fetch_add(1, std::memory_order_relaxed);
    // The node is off limits after this call: a synchronous task's node sits on the waiter's
    // stack, which may already be gone.
    fn(arg);
  }
}

void vopa_mpv_gpu_task_wait(int wake_fd) {
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {g_watch_fd, POLLIN, 0}};
  int count = g_watch_fd >= 0 ? 2 : 1;
  // No timeout. An interrupted poll also returns, so the main loop may drain an empty queue and
  // call the watch callback with nothing to read.
  if (poll(fds, count, -1) < 0)
    return;
  // The read resets the counter, so three posts cost one wake. It must come before the drain: a
  // post arriving after it leaves the counter nonzero and ends the next poll at once, while
  // reading after the drain could swallow the wake of a task still queued.
  if (fds[0].revents != 0) {
    uint64_t value;
    ssize_t got = read(wake_fd, &value, sizeof value);
    (void)got;
  }
}

void *vopa_mpv_gpu_task_main(void *) {
  t_on_task_thread = true;
  g_task_tid.store(static_cast<int>(gettid()), std::memory_order_release);
  int wake_fd = g_task_wake_fd.load(std::memory_order_acquire);
  for (;;) {
    vopa_mpv_gpu_task_wait(wake_fd);
    vopa_mpv_gpu_task_drain();
    // Events may have arrived, or been read into a buffer by a task.
    if (g_watch_fn != nullptr)
      g_watch_fn(g_watch_arg);
  }
  return nullptr;
}

bool vopa_mpv_gpu_task_start(void) {
  if (g_task_started.load(std::memory_order_acquire))
    return true;
  std::lock_guard<std::mutex> lock(g_task_start_mutex);
  // Another caller may have finished the start while this one waited for the lock.
  if (g_task_started.load(std::memory_order_acquire))
    return true;
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return false;
  // Must be stored before the thread exists, because its main function loads the descriptor once
  // and keeps that copy.
  g_task_wake_fd.store(fd, std::memory_order_release);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&g_task_thread, &attr, vopa_mpv_gpu_task_main, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Puts the state back as it was, so a later call can try again.
    g_task_wake_fd.store(-1, std::memory_order_release);
    close(fd);
    return false;
  }
  pthread_setname_np(g_task_thread, "vopa-gpu");
  // Set last, so posts are refused until there is a thread to drain them.
  g_task_started.store(true, std::memory_order_release);
  return true;
}

// A task that someone waits for.
struct vopa_mpv_gpu_sync_task {
  vopa_mpv_gpu_task node;
  void (*fn)(void *);
  void *arg;
  sem_t done;
};

void vopa_mpv_gpu_sync_body(void *data) {
  vopa_mpv_gpu_sync_task *task = static_cast<vopa_mpv_gpu_sync_task *>(data);
  task->fn(task->arg);
  // Must be the last access to the task: the waiter may now return and end its lifetime.
  sem_post(&task->done);
}

void vopa_mpv_gpu_task_push(vopa_mpv_gpu_task *task) {
  vopa_mpv_gpu_task *head = g_task_head.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads the head, so the link is set again on every try.
    task->next = head;
  } while (!g_task_head.compare_exchange_weak(head, task, std::memory_order_acq_rel,
                                              std::memory_order_relaxed));
  vopa_mpv_gpu_task_wake();
}

}  // namespace

bool vopa_mpv_gpu_task_run(void (*fn)(void *), void *arg) {
  if (t_on_task_thread) {
    fn(arg);
    return true;
  }
  if (!vopa_mpv_gpu_task_start())
    return false;
  vopa_mpv_gpu_sync_task task;
  task.node = {vopa_mpv_gpu_sync_body, &task, nullptr};
  task.fn = fn;
  task.arg = arg;
  sem_init(&task.done, 0, 0);
  vopa_mpv_gpu_task_push(&task.node);
  // A signal must not end the wait early, as the queued node lives in this stack frame.
  while (sem_wait(&task.done) != 0 && errno == EINTR) {
  }
  sem_destroy(&task.done);
  return true;
}

bool vopa_mpv_gpu_task_post(vopa_mpv_gpu_task *task) {
  if (!g_task_started.load(std::memory_order_acquire))
    return false;
  vopa_mpv_gpu_task_push(task);
  return true;
}

bool vopa_mpv_gpu_on_task_thread(void) { return t_on_task_thread; }

void vopa_mpv_gpu_task_watch_fd(int fd, void (*on_ready)(void *), void *arg) {
  g_watch_fd = fd;
  // A negative descriptor also drops the callback, which would otherwise still run after every
  // batch.
  g_watch_fn = fd >= 0 ? on_ready : nullptr;
  g_watch_arg = arg;
}

// Calls made from the task thread itself run inline and are not counted.
unsigned long long vopa_mpv_gpu_task_count(void) { return g_task_count.load(std::memory_order_relaxed); }

int vopa_mpv_gpu_task_tid(void) { return g_task_tid.load(std::memory_order_acquire); }
