// The scalar packing rule, the table of kernels and the run-time choice
// among them.
#include "render/pack.h"

#include "render/pack_isa.h"

// Holds the plain packing loops and picks, once per process, the fastest kernel the CPU can run.
// The public packers fetch the chosen row of a shared table and call through its function pointer;
// the first call builds that table by testing each entry of k_entries. The scalar kernel is the
// fallback and needs no CPU feature, so a choice always exists. The table is constant once built,
// so later calls only read it.
void vopa_mpv_pack_rgb24_scalar(const uint8_t *src, uint64_t stride,
                                int32_t width, int32_t height, uint8_t *dst) {
  size_t w = static_cast<size_t>(width);
  for (int32_t r = 0; r < height; r++) {
    const uint8_t *row = src + static_cast<uint64_t>(r) * stride;
    // Output rows are tight while source rows may be padded: with width 2 and stride 16, row 1 is
    // read at src + 16 and written at dst + 6.
    uint8_t *out = dst + static_cast<size_t>(r) * w * 3;
    vopa_mpv_rgb24_pixels(row, out, w);
  }
}

void vopa_mpv_pack_gray_scalar(const uint8_t *src, uint64_t stride,
                               int32_t width, int32_t height, uint8_t *dst) {
  size_t w = static_cast<size_t>(width);
  for (int32_t r = 0; r < height; r++) {
    const uint8_t *row = src + static_cast<uint64_t>(r) * stride;
    uint8_t *out = dst + static_cast<size_t>(r) * w;
    vopa_mpv_gray_pixels(row, out, w);
  }
}

namespace {

enum vopa_mpv_pack_isa { VOPA_MPV_ISA_NONE, VOPA_MPV_ISA_SSSE3,
                         VOPA_MPV_ISA_AVX2, VOPA_MPV_ISA_NEON };

struct vopa_mpv_pack_entry {
  const char *name;
  vopa_mpv_pack_isa isa;
  vopa_mpv_pack_fn rgb24;
  vopa_mpv_pack_fn gray;
};

// Slowest first: the dispatcher takes the last supported row.
const vopa_mpv_pack_entry k_entries[] = {
    {"scalar", VOPA_MPV_ISA_NONE, vopa_mpv_pack_rgb24_scalar,
     vopa_mpv_pack_gray_scalar},
#if defined(__x86_64__)
    {"ssse3", VOPA_MPV_ISA_SSSE3, vopa_mpv_pack_rgb24_ssse3,
     vopa_mpv_pack_gray_ssse3},
    {"avx2", VOPA_MPV_ISA_AVX2, vopa_mpv_pack_rgb24_avx2,
     vopa_mpv_pack_gray_avx2},
#endif
#if defined(__aarch64__)
    {"neon", VOPA_MPV_ISA_NEON, vopa_mpv_pack_rgb24_neon,
     vopa_mpv_pack_gray_neon},
#endif
};

constexpr size_t k_entry_count = sizeof k_entries / sizeof k_entries[0];

// The enum names every instruction set on every architecture, but only the cases of the one being
// built are compiled; the rest fall to default and count as unsupported.
bool vopa_mpv_isa_supported(vopa_mpv_pack_isa isa) {
  switch (isa) {
  case VOPA_MPV_ISA_NONE:
    return true;
#if defined(__x86_64__)
  case VOPA_MPV_ISA_SSSE3:
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
  case VOPA_MPV_ISA_AVX2:
    // Also checks that the OS saves the YMM registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#endif
#if defined(__aarch64__)
  case VOPA_MPV_ISA_NEON:
    return true;  // Advanced SIMD is part of every AArch64 CPU.
#endif
  default:
    return false;
  }
}

struct vopa_mpv_pack_table {
  vopa_mpv_pack_kernel kernels[k_entry_count];
  size_t in_use;
};

// Each supported row overwrites in_use, so the last one wins: on x86-64 with SSSE3 but no AVX2 it
// ends at 1.
vopa_mpv_pack_table vopa_mpv_pack_table_make(void) {
  vopa_mpv_pack_table table{};
  for (size_t i = 0; i < k_entry_count; i++) {
    const vopa_mpv_pack_entry &e = k_entries[i];
    bool ok = vopa_mpv_isa_supported(e.isa);
    // Unsupported kernels are listed too, so a caller walking the table must check the flag before
    // calling one. The values follow the field order of vopa_mpv_pack_kernel.
    table.kernels[i] = {e.name, ok, e.rgb24, e.gray};
    if (ok)
      table.in_use = i;
  }
  return table;
}

// Resolved once, on first use from whichever thread packs first; the
// initialisation of a function-local static is thread safe.
const vopa_mpv_pack_table &vopa_mpv_pack_table_get(void) {
  static const vopa_mpv_pack_table table = vopa_mpv_pack_table_make();
  return table;
}

const vopa_mpv_pack_kernel &vopa_mpv_pack_chosen(void) {
  const vopa_mpv_pack_table &table = vopa_mpv_pack_table_get();
  return table.kernels[table.in_use];
}

}  // namespace

void vopa_mpv_pack_rgb24(const uint8_t *src, uint64_t stride, int32_t width,
                         int32_t height, uint8_t *dst) {
  vopa_mpv_pack_chosen().rgb24(src, stride, width, height, dst);
}

void vopa_mpv_pack_gray(const uint8_t *src, uint64_t stride, int32_t width,
                        int32_t height, uint8_t *dst) {
  vopa_mpv_pack_chosen().gray(src, stride, width, height, dst);
}

const vopa_mpv_pack_kernel *vopa_mpv_pack_kernels(size_t *count) {
  *count = k_entry_count;
  // Points into the static table, so the caller must not free it.
  return vopa_mpv_pack_table_get().kernels;
}

const char *vopa_mpv_pack_kernel_in_use(void) {
  return vopa_mpv_pack_chosen().name;
}
