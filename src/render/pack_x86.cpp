// x86-64 packing kernels. The build targets the x86-64 baseline (SSE2, which
// has no byte shuffle), so each kernel carries its own target attribute and
// runs only after the dispatcher has checked the CPU.
#if defined(__x86_64__)
#include <immintrin.h>

#include "render/pack_isa.h"

#define VOPA_SSSE3 __attribute__((target("ssse3")))
#define VOPA_AVX2 __attribute__((target("avx2")))

namespace {

// Where a row's block loop starts, so that its stores are aligned (align 16
// or 32). When the output does not start on a boundary the caller packs the
// first block unaligned, and the loop starts at the first pixel whose output
// is on one, writing a few bytes a second time with the same values: split
// stores cost more than that. 11 is the inverse of 3 modulo 16 and 32.
inline size_t vopa_mpv_block_start(const uint8_t *d, size_t n, size_t out_bpp,
                                   size_t align, size_t block) {
  size_t gap = (align - reinterpret_cast<uintptr_t>(d) % align) % align;
  size_t first = out_bpp == 1 ? gap : gap * 11 % align;
  return first != 0 && n >= first + block ? first : 0;
}

// ---- SSSE3 ----------------------------------------------------------------

// 16 pixels (64 bytes) to 48 bytes. Each 4-pixel load is shuffled to its 12
// bytes, at the bottom or at the top of the register, so that the three
// output registers are each one align or one shift pair away.
VOPA_SSSE3 inline void vopa_mpv_rgb24_16_ssse3(const uint8_t *s, uint8_t *d) {
  const __m128i lo = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14,
                                   -1, -1, -1, -1);
  const __m128i hi = _mm_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9,
                                   10, 12, 13, 14);
  const __m128i *in = reinterpret_cast<const __m128i *>(s);
  __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), hi);
  __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), lo);
  __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), hi);
  __m128i e = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), lo);
  __m128i o0 = _mm_alignr_epi8(b, a, 4);   // a[0..11] b[0..3]
  __m128i o1 = _mm_or_si128(_mm_srli_si128(b, 4),
                            _mm_slli_si128(c, 4));  // b[4..11] c[0..7]
  __m128i o2 = _mm_alignr_epi8(e, c, 12);  // c[8..11] e[0..11]
  __m128i *out = reinterpret_cast<__m128i *>(d);
  _mm_storeu_si128(out + 0, o0);
  _mm_storeu_si128(out + 1, o1);
  _mm_storeu_si128(out + 2, o2);
}

VOPA_SSSE3 void vopa_mpv_rgb24_row_ssse3(const uint8_t *s, uint8_t *d,
                                         size_t n) {
  size_t i = vopa_mpv_block_start(d, n, 3, 16, 16);
  if (i != 0)
    vopa_mpv_rgb24_16_ssse3(s, d);
  for (; i + 32 <= n; i += 32) {
    vopa_mpv_rgb24_16_ssse3(s + 4 * i, d + 3 * i);
    vopa_mpv_rgb24_16_ssse3(s + 4 * i + 64, d + 3 * i + 48);
  }
  if (i + 16 <= n) {
    vopa_mpv_rgb24_16_ssse3(s + 4 * i, d + 3 * i);
    i += 16;
  }
  vopa_mpv_rgb24_pixels(s + 4 * i, d + 3 * i, n - i);
}

// Grey of 4 pixels as 32-bit sums >> 8. The G weight 150 does not fit a
// signed byte, so G is copied over byte 3 and split: (77 R + 51 G) and
// (29 B + 99 G), each at most 128 * 255 and so free of pmaddubsw's
// saturation.
VOPA_SSSE3 inline __m128i vopa_mpv_gray_4_ssse3(const uint8_t *s) {
  const __m128i rgbg = _mm_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12,
                                     13, 14, 13);
  const __m128i weights = _mm_setr_epi8(77, 51, 29, 99, 77, 51, 29, 99, 77,
                                        51, 29, 99, 77, 51, 29, 99);
  const __m128i ones = _mm_set1_epi16(1);
  __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  __m128i pairs = _mm_maddubs_epi16(_mm_shuffle_epi8(px, rgbg), weights);
  return _mm_srli_epi32(_mm_madd_epi16(pairs, ones), 8);
}

VOPA_SSSE3 inline void vopa_mpv_gray_16_ssse3(const uint8_t *s, uint8_t *d) {
  __m128i a = vopa_mpv_gray_4_ssse3(s);
  __m128i b = vopa_mpv_gray_4_ssse3(s + 16);
  __m128i c = vopa_mpv_gray_4_ssse3(s + 32);
  __m128i e = vopa_mpv_gray_4_ssse3(s + 48);
  __m128i y = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d), y);
}

VOPA_SSSE3 void vopa_mpv_gray_row_ssse3(const uint8_t *s, uint8_t *d,
                                        size_t n) {
  size_t i = vopa_mpv_block_start(d, n, 1, 16, 16);
  if (i != 0)
    vopa_mpv_gray_16_ssse3(s, d);
  for (; i + 16 <= n; i += 16)
    vopa_mpv_gray_16_ssse3(s + 4 * i, d + i);
  vopa_mpv_gray_pixels(s + 4 * i, d + i, n - i);
}

// ---- AVX2 -----------------------------------------------------------------

// 8 pixels, each 128-bit lane packed to 12 bytes: output dwords 0..2 and 4..6
// hold the 24 bytes, dwords 3 and 7 are zero.
VOPA_AVX2 inline __m256i vopa_mpv_rgb24_8_avx2(const uint8_t *s) {
  const __m256i lo = _mm256_setr_epi8(
      0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
      0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
  return _mm256_shuffle_epi8(px, lo);
}

// 32 pixels (128 bytes) to 96 bytes. With a0..a5 the six output dwords of
// the first 8 pixels and so on, the stores are
//   a0 a1 a2 a3 a4 a5 b0 b1 | b2 b3 b4 b5 c0 c1 c2 c3 | c4 c5 e0 e1 e2 e3 e4 e5
// so each group is permuted once to where its dwords are needed and the
// neighbours are blended.
VOPA_AVX2 inline void vopa_mpv_rgb24_32_avx2(const uint8_t *s, uint8_t *d) {
  const __m256i pa = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i pb = _mm256_setr_epi32(2, 4, 5, 6, 3, 7, 0, 1);
  const __m256i pc = _mm256_setr_epi32(5, 6, 3, 7, 0, 1, 2, 4);
  const __m256i pe = _mm256_setr_epi32(3, 7, 0, 1, 2, 4, 5, 6);
  __m256i a = _mm256_permutevar8x32_epi32(vopa_mpv_rgb24_8_avx2(s), pa);
  __m256i b = _mm256_permutevar8x32_epi32(vopa_mpv_rgb24_8_avx2(s + 32), pb);
  __m256i c = _mm256_permutevar8x32_epi32(vopa_mpv_rgb24_8_avx2(s + 64), pc);
  __m256i e = _mm256_permutevar8x32_epi32(vopa_mpv_rgb24_8_avx2(s + 96), pe);
  __m256i *out = reinterpret_cast<__m256i *>(d);
  _mm256_storeu_si256(out + 0, _mm256_blend_epi32(a, b, 0xC0));
  _mm256_storeu_si256(out + 1, _mm256_blend_epi32(b, c, 0xF0));
  _mm256_storeu_si256(out + 2, _mm256_blend_epi32(c, e, 0xFC));
}

VOPA_AVX2 void vopa_mpv_rgb24_row_avx2(const uint8_t *s, uint8_t *d,
                                       size_t n) {
  size_t i = vopa_mpv_block_start(d, n, 3, 32, 32);
  if (i != 0)
    vopa_mpv_rgb24_32_avx2(s, d);
  for (; i + 32 <= n; i += 32)
    vopa_mpv_rgb24_32_avx2(s + 4 * i, d + 3 * i);
  vopa_mpv_rgb24_pixels(s + 4 * i, d + 3 * i, n - i);
}

// As vopa_mpv_gray_4_ssse3, 8 pixels.
VOPA_AVX2 inline __m256i vopa_mpv_gray_8_avx2(const uint8_t *s) {
  const __m256i rgbg = _mm256_setr_epi8(
      0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,
      0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i weights = _mm256_setr_epi8(
      77, 51, 29, 99, 77, 51, 29, 99, 77, 51, 29, 99, 77, 51, 29, 99,
      77, 51, 29, 99, 77, 51, 29, 99, 77, 51, 29, 99, 77, 51, 29, 99);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
  __m256i pairs = _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, rgbg), weights);
  return _mm256_srli_epi32(_mm256_madd_epi16(pairs, ones), 8);
}

// The packs work inside 128-bit lanes and leave the 4-pixel groups in the
// order a0 b0 c0 e0 a1 b1 c1 e1; one dword permute puts them back.
VOPA_AVX2 inline void vopa_mpv_gray_32_avx2(const uint8_t *s, uint8_t *d) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i a = vopa_mpv_gray_8_avx2(s);
  __m256i b = vopa_mpv_gray_8_avx2(s + 32);
  __m256i c = vopa_mpv_gray_8_avx2(s + 64);
  __m256i e = vopa_mpv_gray_8_avx2(s + 96);
  __m256i y = _mm256_packus_epi16(_mm256_packs_epi32(a, b),
                                  _mm256_packs_epi32(c, e));
  y = _mm256_permutevar8x32_epi32(y, order);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), y);
}

VOPA_AVX2 void vopa_mpv_gray_row_avx2(const uint8_t *s, uint8_t *d,
                                      size_t n) {
  size_t i = vopa_mpv_block_start(d, n, 1, 32, 32);
  if (i != 0)
    vopa_mpv_gray_32_avx2(s, d);
  for (; i + 64 <= n; i += 64) {
    vopa_mpv_gray_32_avx2(s + 4 * i, d + i);
    vopa_mpv_gray_32_avx2(s + 4 * i + 128, d + i + 32);
  }
  if (i + 32 <= n) {
    vopa_mpv_gray_32_avx2(s + 4 * i, d + i);
    i += 32;
  }
  vopa_mpv_gray_pixels(s + 4 * i, d + i, n - i);
}

}  // namespace

void vopa_mpv_pack_rgb24_ssse3(const uint8_t *src, uint64_t stride,
                               int32_t width, int32_t height, uint8_t *dst) {
  vopa_mpv_pack_walk(src, stride, width, height, dst, 3,
                     vopa_mpv_rgb24_row_ssse3);
}

void vopa_mpv_pack_gray_ssse3(const uint8_t *src, uint64_t stride,
                              int32_t width, int32_t height, uint8_t *dst) {
  vopa_mpv_pack_walk(src, stride, width, height, dst, 1,
                     vopa_mpv_gray_row_ssse3);
}

void vopa_mpv_pack_rgb24_avx2(const uint8_t *src, uint64_t stride,
                              int32_t width, int32_t height, uint8_t *dst) {
  vopa_mpv_pack_walk(src, stride, width, height, dst, 3,
                     vopa_mpv_rgb24_row_avx2);
}

void vopa_mpv_pack_gray_avx2(const uint8_t *src, uint64_t stride,
                             int32_t width, int32_t height, uint8_t *dst) {
  vopa_mpv_pack_walk(src, stride, width, height, dst, 1,
                     vopa_mpv_gray_row_avx2);
}

#endif
