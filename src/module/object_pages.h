// Shared objects that the module's own loads bring in (libmpv with the
// libraries it needs, the GL driver), kept loaded for good, and the clean
// pages of theirs that can leave the resident set once nobody runs them.
#pragma once
#include <cstdint>

constexpr int k_vopa_mpv_objects_max = 512;

// The objects some loads brought in, each by its load address.  Owned by
// one thread.
struct vopa_mpv_objects {
  uintptr_t bases[k_vopa_mpv_objects_max];
  int count;
};

// How many objects are loaded now: taken before a load, it tells the
// objects the load brings in.
int vopa_mpv_objects_loaded(void);
// Takes a reference, never dropped, on every object loaded since LOADED_BEFORE
// was counted, and adds them to SET.  An object unloaded and loaded again
// is not made to be (LLVM is not), and a kept one can be given back below.
void vopa_mpv_objects_keep_new(vopa_mpv_objects *set, int loaded_before);
// Drops this process's mappings of the pages of SET's read-only segments
// (their relocated RELRO parts included) that are still the file's own (never written: a debugger's breakpoint
// stays).  The page cache keeps them: the next use maps them again at the
// cost of a minor fault.  Does nothing where the system cannot tell a
// written page from a clean one.
void vopa_mpv_objects_give_back(const vopa_mpv_objects *set);
