#include "module/alloc.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef VOPA_TEST_HOOKS
#include <atomic>

namespace {
// Allocations happen on the main thread and the background workers alike.
std::atomic<int64_t> g_alloc_count{0};
std::atomic<int64_t> g_fail_at{0};
std::atomic<bool> g_failed{false};

bool vopa_mpv_alloc_should_fail(void) {
  int64_t n = g_alloc_count.fetch_add(1, std::memory_order_acq_rel) + 1;
  int64_t fail_at = g_fail_at.load(std::memory_order_acquire);
  if (fail_at == 0 || n != fail_at)
    return false;
  g_fail_at.store(0, std::memory_order_release);
  g_failed.store(true, std::memory_order_release);
  return true;
}
}  // namespace

void vopa_mpv_alloc_fail_after(int64_t n) {
  g_failed.store(false, std::memory_order_release);
  g_fail_at.store(n <= 0 ? 0 : g_alloc_count.load(std::memory_order_acquire) + n,
                  std::memory_order_release);
}

int64_t vopa_mpv_alloc_count(void) { return g_alloc_count.load(std::memory_order_acquire); }

bool vopa_mpv_alloc_failed(void) { return g_failed.load(std::memory_order_acquire); }
#else
namespace {
constexpr bool vopa_mpv_alloc_should_fail(void) { return false; }
}  // namespace
#endif

void *vopa_mpv_alloc(size_t size) {
  if (vopa_mpv_alloc_should_fail())
    return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void *vopa_mpv_calloc(size_t count, size_t size) {
  if (vopa_mpv_alloc_should_fail())
    return nullptr;
  return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void *vopa_mpv_aligned_alloc(size_t size) {
  if (vopa_mpv_alloc_should_fail())
    return nullptr;
  void *block = nullptr;
  if (posix_memalign(&block, 64, size == 0 ? 64 : size) != 0)
    return nullptr;
  return block;
}

void vopa_mpv_free(void *block) { std::free(block); }

// glibc raises its trim threshold to twice the largest block freed, so after
// 1080p frames each of a player's thread arenas kept ~6 MB at its top for
// good (malloc_trim never trims another arena's top).  A fixed threshold, the
// value glibc starts with, lets every arena shrink as it frees.
//
// The last small blocks a thread frees go to its arena's fast bins, which
// nothing merges back until malloc_trim does; malloc_trim then leaves the
// merged top of every thread arena in place: 11-17 MB after three 1080p
// videos in a graphical Emacs.  Without fast bins each free merges at
// once and a thread arena shrinks as its player's threads end (tcache
// still serves small blocks first).
void vopa_mpv_limit_retained_memory(void) {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_MXFAST, 0);
#endif
}

// Hands back the free pages that a destroyed player's threads left in glibc's
// arenas, tens of MB after a 1080p video.
void vopa_mpv_release_free_memory(void) {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
