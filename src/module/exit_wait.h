// Exit handlers that wait for the module's own threads (a libmpv
// instance ending, a library loading) before the process's libraries go
// away.  A thread stuck for good inside libmpv (a network read that
// terminate cannot break) must not hold Emacs's exit for ever: every wait
// of one exit ends by a common deadline, and a handler whose wait reaches
// it leaves the process with the status exit was given, running no
// further exit handler or destructor.  Where the C library cannot tell
// exit's status (no on_exit), the waits have no deadline.
#pragma once
#include <pthread.h>

#include <mutex>

// How long one exit may wait for the module's threads, in all.
constexpr int k_exit_wait_seconds = 5;

// Runs HANDLER at exit with exit's status.  False when it cannot be
// registered.
bool vopa_mpv_at_exit(void (*handler)(int status));
// Inside an exit handler: waits on COND, MUTEX held, until woken (true)
// or the exit's deadline (false).
bool vopa_mpv_exit_wait(pthread_cond_t *cond, pthread_mutex_t *mutex);
// Inside an exit handler: takes LOCK, or gives up at the deadline (false).
bool vopa_mpv_exit_lock(std::mutex &lock);
// Flushes standard output and error and ends the process with STATUS now.
[[noreturn]] void vopa_mpv_leave_now(int status);
