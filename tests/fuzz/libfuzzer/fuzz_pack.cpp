// The pixel packers (every kernel this CPU runs) and the four encoders
// against the byte-at-a-time rule, at random sizes, strides and
// alignments.  The source holds exactly the bytes the picture spans and
// the output exactly what is asked for, so the sanitizer sees any read or
// write past either.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "module/alloc.h"
#include "module/player.h"
#include "render/encode.h"
#include "render/pack.h"

namespace {

struct picture {
  int32_t width;
  int32_t height;
  uint64_t stride;
  uint8_t *block;  // exactly the bytes the picture spans, after `offset`
  const uint8_t *src;
};

// The last row ends at its last pixel: no padding after it.
uint64_t span_of(const picture &p) {
  return p.stride * static_cast<uint64_t>(p.height - 1) + static_cast<uint64_t>(p.width) * 4;
}

picture make_picture(fuzz_input *in) {
  picture p{};
  // Wide rows reach every kernel's block loops and tails, many rows the
  // walk over rows; a picture is one or the other, which keeps a run fast.
  bool wide = fuzz_byte(in) < 32;
  bool tall = !wide && fuzz_byte(in) < 16;
  p.width = static_cast<int32_t>(1 + fuzz_below(in, wide ? 2100 : tall ? 40 : 130));
  p.height = static_cast<int32_t>(1 + fuzz_below(in, wide ? 4 : tall ? 300 : 8));
  uint32_t padding = fuzz_byte(in) < 96 ? 0 : fuzz_below(in, 130);
  p.stride = static_cast<uint64_t>(p.width) * 4 + padding;
  size_t offset = fuzz_below(in, 64);
  uint64_t span = span_of(p);
  p.block = static_cast<uint8_t *>(std::malloc(offset + span));
  for (uint64_t i = 0; i < span; i++)
    p.block[offset + i] = static_cast<uint8_t>(fuzz_byte(in) + 131 * i);
  p.src = p.block + offset;
  return p;
}

const uint8_t *pixel(const picture &p, int32_t x, int32_t y) {
  return p.src + static_cast<uint64_t>(y) * p.stride + static_cast<uint64_t>(x) * 4;
}

std::vector<uint8_t> rule_rgb24(const picture &p) {
  std::vector<uint8_t> out(static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 3);
  size_t at = 0;
  for (int32_t y = 0; y < p.height; y++)
    for (int32_t x = 0; x < p.width; x++)
      for (int c = 0; c < 3; c++)
        out[at++] = pixel(p, x, y)[c];
  return out;
}

std::vector<uint8_t> rule_gray(const picture &p) {
  std::vector<uint8_t> out(static_cast<size_t>(p.width) * static_cast<size_t>(p.height));
  size_t at = 0;
  for (int32_t y = 0; y < p.height; y++)
    for (int32_t x = 0; x < p.width; x++) {
      const uint8_t *px = pixel(p, x, y);
      out[at++] = static_cast<uint8_t>((77 * px[0] + 150 * px[1] + 29 * px[2]) >> 8);
    }
  return out;
}

void check_kernel(const picture &p, vopa_mpv_pack_fn fn, const std::vector<uint8_t> &want) {
  uint8_t *out = static_cast<uint8_t *>(std::malloc(want.size()));
  fn(p.src, p.stride, p.width, p.height, out);
  FUZZ_CHECK(std::memcmp(out, want.data(), want.size()) == 0);
  std::free(out);
}

uint32_t le32(const uint8_t *at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint16_t le16(const uint8_t *at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// The TIFF header field by field: nine entries, nothing else, nothing stale.
void check_tiff_header(const uint8_t *h, const picture &p) {
  uint32_t w = static_cast<uint32_t>(p.width), ht = static_cast<uint32_t>(p.height);
  const uint32_t want[9][4] = {{256, 4, 1, w},       {257, 4, 1, ht},  {258, 3, 3, 122},
                               {259, 3, 1, 1},       {262, 3, 1, 2},   {273, 4, 1, 128},
                               {277, 3, 1, 3},       {278, 4, 1, ht},  {279, 4, 1, w * ht * 3}};
  FUZZ_CHECK(h[0] == 'I' && h[1] == 'I' && le16(h + 2) == 42 && le32(h + 4) == 8 && le16(h + 8) == 9);
  for (int e = 0; e < 9; e++) {
    const uint8_t *entry = h + 10 + 12 * e;
    FUZZ_CHECK(le16(entry) == want[e][0] && le16(entry + 2) == want[e][1]);
    FUZZ_CHECK(le32(entry + 4) == want[e][2] && le32(entry + 8) == want[e][3]);
  }
  FUZZ_CHECK(le32(h + 118) == 0 && le16(h + 122) == 8 && le16(h + 124) == 8 && le16(h + 126) == 8);
}

using encoder = bool (*)(vopa_mpv *, const uint8_t *, uint64_t, int32_t, int32_t, uint64_t *);

// Encodes into PLAYER's output buffer (which an earlier encoding may have
// left larger and full of stale bytes) and checks length and growth.
const uint8_t *encode(vopa_mpv *player, encoder fn, const picture &p, uint64_t want_len) {
  uint64_t cap_before = player->out_cap;
  uint64_t len = 0;
  FUZZ_CHECK(fn(player, p.src, p.stride, p.width, p.height, &len));
  FUZZ_CHECK(len == want_len);
  FUZZ_CHECK(player->out_cap == (cap_before >= want_len ? cap_before : want_len));
  return player->out_buf;
}

void check_encoders(vopa_mpv *player, const picture &p, const std::vector<uint8_t> &rgb,
                    const std::vector<uint8_t> &gray, int order) {
  for (int i = 0; i < 4; i++) {
    switch ((i + order) % 4) {
    case 0: {
      const uint8_t *out = encode(player, vopa_mpv_pack_rgb24_tiff, p, 128 + rgb.size());
      check_tiff_header(out, p);
      FUZZ_CHECK(std::memcmp(out + 128, rgb.data(), rgb.size()) == 0);
      break;
    }
    case 1: {
      char head[48];
      int n = std::snprintf(head, sizeof head, "P6\n%d %d\n255\n", p.width, p.height);
      const uint8_t *out = encode(player, vopa_mpv_pack_ppm, p, static_cast<uint64_t>(n) + rgb.size());
      FUZZ_CHECK(std::memcmp(out, head, static_cast<size_t>(n)) == 0);
      FUZZ_CHECK(std::memcmp(out + n, rgb.data(), rgb.size()) == 0);
      break;
    }
    case 2:
      FUZZ_CHECK(std::memcmp(encode(player, vopa_mpv_pack_raw_rgb, p, rgb.size()), rgb.data(), rgb.size()) == 0);
      break;
    default:
      FUZZ_CHECK(std::memcmp(encode(player, vopa_mpv_pack_raw_gray, p, gray.size()), gray.data(), gray.size()) == 0);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in{data, size, 0};
  vopa_mpv record{};
  vopa_mpv *player = &record;
  int order = fuzz_byte(&in) % 4;
  // Two pictures through one player: the second reuses or grows the first's buffer.
  for (int round = 0; round < 2; round++) {
    picture p = make_picture(&in);
    std::vector<uint8_t> rgb = rule_rgb24(p), gray = rule_gray(p);
    check_kernel(p, vopa_mpv_pack_rgb24_scalar, rgb);
    check_kernel(p, vopa_mpv_pack_gray_scalar, gray);
    check_kernel(p, vopa_mpv_pack_rgb24, rgb);
    check_kernel(p, vopa_mpv_pack_gray, gray);
    size_t count = 0;
    const vopa_mpv_pack_kernel *kernels = vopa_mpv_pack_kernels(&count);
    for (size_t k = 0; k < count; k++) {
      if (!kernels[k].supported)
        continue;
      check_kernel(p, kernels[k].rgb24, rgb);
      check_kernel(p, kernels[k].gray, gray);
    }
    check_encoders(player, p, rgb, gray, order);
    std::free(p.block);
  }
  vopa_mpv_free(player->out_buf);
  return 0;
}
