// The four encodings of a picture into the player's output buffer.
#include "render/encode.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "module/alloc.h"
#include "render/pack.h"

namespace {

// Turns one picture of 4-byte pixels into TIFF, PPM, raw RGB or raw grey bytes in the player's
// output buffer. Each encoder works out its exact total size, reserves that much, writes its
// header if it has one, and hands the pixel loop to the packers of pack.h. The TIFF header is
// built once at compile time from the entry table, and only four size fields are patched per
// picture. All encoders share out_buf, so each call overwrites the result of the one before.
struct vopa_mpv_tiff_entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint32_t value;
};

constexpr uint16_t k_short = 3;
constexpr uint16_t k_long = 4;
// 10 bytes before the entries, 9 entries of 12 and a 4-byte next-directory offset make 122; adding
// an entry moves this and shifts the offsets below.
constexpr uint32_t k_bits_offset = 122;

// Values that depend on the size are 0 here and filled in per image.
constexpr vopa_mpv_tiff_entry k_tiff_entries[] = {
    {256, k_long, 1, 0},                       // ImageWidth
    {257, k_long, 1, 0},                       // ImageLength
    {258, k_short, 3, k_bits_offset},          // BitsPerSample, at offset 122
    {259, k_short, 1, 1},                      // Compression: none
    {262, k_short, 1, 2},                      // PhotometricInterpretation: RGB
    {273, k_long, 1, VOPA_MPV_TIFF_HEADER_SIZE},  // StripOffsets
    {277, k_short, 1, 3},                      // SamplesPerPixel
    {278, k_long, 1, 0},                       // RowsPerStrip
    {279, k_long, 1, 0},                       // StripByteCounts
};

// Offsets of the size-dependent values: entry N's value sits at 10 + 12 N + 8.
constexpr size_t k_width_at = 18;
constexpr size_t k_height_at = 30;
constexpr size_t k_rows_per_strip_at = 102;
constexpr size_t k_strip_bytes_at = 114;

using vopa_mpv_tiff_header = std::array<uint8_t, VOPA_MPV_TIFF_HEADER_SIZE>;

// The one little-endian writer: the template at compile time, the
// size-dependent values per image.
constexpr void vopa_mpv_put_le(uint8_t *at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++)
    at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A SHORT value stands in the first two bytes of its field and the other
// two stay 0, which is what a little-endian 32-bit store of it gives.
constexpr vopa_mpv_tiff_header vopa_mpv_make_tiff_template(void) {
  vopa_mpv_tiff_header out{};
  out[0] = 'I';
  out[1] = 'I';
  vopa_mpv_put_le(out.data() + 2, 42, 2);
  vopa_mpv_put_le(out.data() + 4, 8, 4);
  // The entry count is a literal and must equal the number of rows in k_tiff_entries.
  vopa_mpv_put_le(out.data() + 8, 9, 2);
  size_t at = 10;
  for (const vopa_mpv_tiff_entry &entry : k_tiff_entries) {
    vopa_mpv_put_le(out.data() + at, entry.tag, 2);
    vopa_mpv_put_le(out.data() + at + 2, entry.type, 2);
    vopa_mpv_put_le(out.data() + at + 4, entry.count, 4);
    vopa_mpv_put_le(out.data() + at + 8, entry.value, 4);
    at += 12;
  }
  // The loop leaves at = 10 + 9 * 12 = 118, so these four bytes end just where k_bits_offset
  // begins.
  vopa_mpv_put_le(out.data() + at, 0, 4);  // no next directory
  // Three SHORTs do not fit in an entry's 4-byte value, so they stand at 122 to 127 and fill the
  // header up to its 128 bytes.
  for (int i = 0; i < 3; i++)
    vopa_mpv_put_le(out.data() + k_bits_offset + 2 * i, 8, 2);
  return out;
}

constexpr vopa_mpv_tiff_header k_tiff_template = vopa_mpv_make_tiff_template();

uint64_t vopa_mpv_pixels(int32_t width, int32_t height) {
  // Widened before multiplying: 50000 x 50000 is 2500000000, which a 32-bit int cannot hold.
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
}

}  // namespace

bool vopa_mpv_out_reserve(vopa_mpv *player, uint64_t bytes) {
  if (player->out_cap >= bytes)
    return true;
  // The new block is obtained before the old one is freed, so a failed allocation leaves out_buf
  // and out_cap as they were. Old contents are not carried over, and growing invalidates earlier
  // pointers into the buffer.
  void *block = vopa_mpv_alloc(bytes);
  if (block == nullptr)
    return false;
  vopa_mpv_free(player->out_buf);
  player->out_buf = static_cast<uint8_t *>(block);
  player->out_cap = bytes;
  return true;
}

bool vopa_mpv_pack_rgb24_tiff(vopa_mpv *player, const uint8_t *src, uint64_t stride, int32_t width,
                              int32_t height, uint64_t *out_len) {
  uint64_t pixel_bytes = vopa_mpv_pixels(width, height) * 3;
  // A 2 x 2 picture gives 128 + 12 = 140 bytes.
  uint64_t total = VOPA_MPV_TIFF_HEADER_SIZE + pixel_bytes;
  if (!vopa_mpv_out_reserve(player, total))
    return false;
  // Read only after the reserve, which may have replaced the buffer.
  uint8_t *out = player->out_buf;
  std::memcpy(out, k_tiff_template.data(), VOPA_MPV_TIFF_HEADER_SIZE);
  vopa_mpv_put_le(out + k_width_at, static_cast<uint32_t>(width), 4);
  vopa_mpv_put_le(out + k_height_at, static_cast<uint32_t>(height), 4);
  // The whole picture is one strip, so rows per strip equals the height.
  vopa_mpv_put_le(out + k_rows_per_strip_at, static_cast<uint32_t>(height), 4);
  vopa_mpv_put_le(out + k_strip_bytes_at, static_cast<uint32_t>(pixel_bytes), 4);
  vopa_mpv_pack_rgb24(src, stride, width, height, out + VOPA_MPV_TIFF_HEADER_SIZE);
  *out_len = total;
  return true;
}

bool vopa_mpv_pack_ppm(vopa_mpv *player, const uint8_t *src, uint64_t stride, int32_t width, int32_t height,
                       uint64_t *out_len) {
  char header[48];
  // Formatted on the stack first, because the header's length varies with the digits and is part
  // of the size to reserve: 640 x 480 gives 15 bytes, 921615 in total. Two 10-digit numbers still
  // fit easily in 48.
  int header_len = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", width, height);
  if (header_len < 1)
    return false;
  uint64_t total = static_cast<uint64_t>(header_len) + vopa_mpv_pixels(width, height) * 3;
  if (!vopa_mpv_out_reserve(player, total))
    return false;
  // Copies header_len bytes without the terminating NUL, since the pixels must follow the last
  // newline directly.
  std::memcpy(player->out_buf, header, static_cast<size_t>(header_len));
  vopa_mpv_pack_rgb24(src, stride, width, height, player->out_buf + header_len);
  *out_len = total;
  return true;
}

bool vopa_mpv_pack_raw_rgb(vopa_mpv *player, const uint8_t *src, uint64_t stride, int32_t width,
                           int32_t height, uint64_t *out_len) {
  uint64_t total = vopa_mpv_pixels(width, height) * 3;
  if (!vopa_mpv_out_reserve(player, total))
    return false;
  vopa_mpv_pack_rgb24(src, stride, width, height, player->out_buf);
  *out_len = total;
  return true;
}

bool vopa_mpv_pack_raw_gray(vopa_mpv *player, const uint8_t *src, uint64_t stride, int32_t width,
                            int32_t height, uint64_t *out_len) {
  uint64_t total = vopa_mpv_pixels(width, height);
  if (!vopa_mpv_out_reserve(player, total))
    return false;
  vopa_mpv_pack_gray(src, stride, width, height, player->out_buf);
  *out_len = total;
  return true;
}
