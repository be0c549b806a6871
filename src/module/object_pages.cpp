#include "module/object_pages.h"

#if defined(__linux__)
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "module/alloc.h"

namespace {

int vopa_mpv_objects_count_one(dl_phdr_info *, size_t, void *data) {
  ++*static_cast<int *>(data);
  return 0;
}

struct vopa_mpv_objects_names {
  int index;
  int first_new;
  int count;
  char *names[k_vopa_mpv_objects_max];
};

// Copies the names only: dlopen may not run inside the walk, which holds the
// loader's list lock that another thread's dlopen may be waiting for.
int vopa_mpv_objects_name_one(dl_phdr_info *info, size_t, void *data) {
  vopa_mpv_objects_names *walk = static_cast<vopa_mpv_objects_names *>(data);
  if (walk->index++ < walk->first_new || info->dlpi_name == nullptr || info->dlpi_name[0] != '/' ||
      walk->count == k_vopa_mpv_objects_max)
    return 0;
  size_t size = std::strlen(info->dlpi_name) + 1;
  char *name = static_cast<char *>(vopa_mpv_alloc(size));
  if (name == nullptr)
    return 0;
  std::memcpy(name, info->dlpi_name, size);
  walk->names[walk->count++] = name;
  return 0;
}

bool vopa_mpv_objects_has(const vopa_mpv_objects *set, uintptr_t base) {
  for (int i = 0; i < set->count; i++)
    if (set->bases[i] == base)
      return true;
  return false;
}

// Whether relocating the object wrote into its read-only segments.
bool vopa_mpv_objects_text_relocated(const dl_phdr_info *info) {
  for (int i = 0; i < info->dlpi_phnum; i++) {
    if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
      continue;
    const ElfW(Dyn) *dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    for (; dyn->d_tag != DT_NULL; dyn++)
      if (dyn->d_tag == DT_TEXTREL || (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0))
        return true;
  }
  return false;
}

void vopa_mpv_objects_drop(uintptr_t from, uintptr_t to) {
  if (to > from)
    madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

// A page this process wrote is anonymous now (or swapped out): dropping it
// would bring the file's bytes back in its place.
bool vopa_mpv_objects_written(uint64_t entry) {
  const uint64_t present = 1ULL << 63, swapped = 1ULL << 62, file = 1ULL << 61;
  return (entry & swapped) != 0 || ((entry & present) != 0 && (entry & file) == 0);
}

// Drops the pages in [FROM, TO) but those written, as /proc/self/pagemap
// tells them; stops at the first page it cannot tell.
void vopa_mpv_objects_drop_clean(int pagemap, uintptr_t from, uintptr_t to, uintptr_t page) {
  uint64_t entries[512];
  uintptr_t run = from;
  for (uintptr_t at = from; at < to;) {
    size_t count = (to - at) / page < 512 ? (to - at) / page : 512;
    ssize_t got = pread(pagemap, entries, count * sizeof(uint64_t), static_cast<off_t>(at / page * sizeof(uint64_t)));
    if (got != static_cast<ssize_t>(count * sizeof(uint64_t))) {
      to = at;
      break;
    }
    for (size_t i = 0; i < count; i++)
      if (vopa_mpv_objects_written(entries[i])) {
        vopa_mpv_objects_drop(run, at + i * page);
        run = at + (i + 1) * page;
      }
    at += count * page;
  }
  vopa_mpv_objects_drop(run, to);
}

struct vopa_mpv_objects_pages {
  const vopa_mpv_objects *set;
  int pagemap;
  uintptr_t page;
};

// The objects of the set stay loaded (it holds them), so their segments are
// theirs for the whole walk.  The ranges are taken first: the program
// headers lie in the first page, which dropping would map straight back.
int vopa_mpv_objects_give_back_one(dl_phdr_info *info, size_t, void *data) {
  vopa_mpv_objects_pages *walk = static_cast<vopa_mpv_objects_pages *>(data);
  if (!vopa_mpv_objects_has(walk->set, info->dlpi_addr) || vopa_mpv_objects_text_relocated(info))
    return 0;
  uintptr_t ranges[32][2];
  int count = 0;
  for (int i = 0; i < info->dlpi_phnum && count < 32; i++) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    // Relocations done, the loader made the RELRO part of the writable
    // segment read-only for good.
    bool read_only = (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) == 0) || segment.p_type == PT_GNU_RELRO;
    if (!read_only)
      continue;
    // Whole pages only: a page shared with a writable neighbour is left.
    uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    ranges[count][0] = (start + walk->page - 1) / walk->page * walk->page;
    ranges[count][1] = (start + segment.p_memsz) / walk->page * walk->page;
    count++;
  }
  for (int i = 0; i < count; i++)
    vopa_mpv_objects_drop_clean(walk->pagemap, ranges[i][0], ranges[i][1], walk->page);
  return 0;
}

}  // namespace

int vopa_mpv_objects_loaded(void) {
  int count = 0;
  dl_iterate_phdr(vopa_mpv_objects_count_one, &count);
  return count;
}

void vopa_mpv_objects_keep_new(vopa_mpv_objects *set, int loaded_before) {
  vopa_mpv_objects_names walk;
  walk.index = 0;
  walk.first_new = loaded_before;
  walk.count = 0;
  dl_iterate_phdr(vopa_mpv_objects_name_one, &walk);
  for (int i = 0; i < walk.count; i++) {
    // A reference never dropped; nothing is loaded by it.
    void *handle = dlopen(walk.names[i], RTLD_LAZY | RTLD_NOLOAD);
    link_map *map = nullptr;
    if (handle != nullptr && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
        set->count < k_vopa_mpv_objects_max && !vopa_mpv_objects_has(set, map->l_addr))
      set->bases[set->count++] = map->l_addr;
    vopa_mpv_free(walk.names[i]);
  }
}

void vopa_mpv_objects_give_back(const vopa_mpv_objects *set) {
  if (set->count == 0)
    return;
  int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0)
    return;
  vopa_mpv_objects_pages walk = {set, pagemap, static_cast<uintptr_t>(sysconf(_SC_PAGESIZE))};
  dl_iterate_phdr(vopa_mpv_objects_give_back_one, &walk);
  close(pagemap);
}

#else

int vopa_mpv_objects_loaded(void) { return 0; }

void vopa_mpv_objects_keep_new(vopa_mpv_objects *, int) {}

void vopa_mpv_objects_give_back(const vopa_mpv_objects *) {}

#endif
