// Every allocation of the module goes through these, so that a test build
// can make a chosen one fail and prove that failure paths free what they took.
#pragma once
#include <cstddef>
#include <cstdint>

void *vopa_mpv_alloc(size_t size);
void *vopa_mpv_calloc(size_t count, size_t size);
// 64-byte-aligned block, or null.
void *vopa_mpv_aligned_alloc(size_t size);
void vopa_mpv_free(void *block);
// Keeps the C library from holding on to memory that players' threads free,
// and gives back what it holds, where the C library allows it.
void vopa_mpv_limit_retained_memory(void);
void vopa_mpv_release_free_memory(void);

// Test builds only: the shipped module counts nothing per allocation.
#ifdef VOPA_TEST_HOOKS
// The Nth allocation from now fails (0 turns it off).
void vopa_mpv_alloc_fail_after(int64_t n);
// How many allocations were made since the process started.
int64_t vopa_mpv_alloc_count(void);
// Whether the failure armed last has happened.
bool vopa_mpv_alloc_failed(void);
#endif
