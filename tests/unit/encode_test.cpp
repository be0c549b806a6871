// The four encodings and the two grow-only buffers, on pictures we make.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "module/alloc.h"
#include "module/player.h"
#include "render/encode.h"
#include "render/render.h"

namespace {

// A bare record: encoders need only its buffers.
struct scratch_player {
  // Every scratch_player starts from a record with no earlier encodings in it, so the capacity
  // checks below start from a known state. The destructor hands the record to vopa_mpv_finalize,
  // so don't copy this struct: both copies would finalize the same pointer.
  vopa_mpv *player = vopa_mpv_record_new();
  ~scratch_player() { vopa_mpv_finalize(player); }
};

// A picture whose pixel bytes are a function of position; the fourth byte
// of each pixel is 0xAA and the row padding 0xEE, so a leak of either shows.
struct picture {
  int32_t width;
  int32_t height;
  // Bytes from one row start to the next. It must be at least width * 4, or make_picture writes
  // past the end of bytes on the last row.
  uint64_t stride;
  std::vector<uint8_t> bytes;
};

// The three channels wrap modulo 256 and use different factors, so swapped channels, rows or
// neighbouring pixels change the output. Pixel (0, 0) is 0, 1, 255 and pixel (1, 0) is 7, 6, 254.
uint8_t red_at(int32_t x, int32_t y) { return static_cast<uint8_t>(x * 7 + y * 3); }
uint8_t green_at(int32_t x, int32_t y) { return static_cast<uint8_t>(x * 5 + y * 11 + 1); }
uint8_t blue_at(int32_t x, int32_t y) { return static_cast<uint8_t>(255 - x - y * 13); }

picture make_picture(int32_t width, int32_t height, uint64_t stride) {
  // The last row gets its padding too, so the block is stride * height bytes. Whatever the loop
  // does not overwrite stays 0xEE.
  picture pic{width, height, stride, std::vector<uint8_t>(stride * height, 0xEE)};
  for (int32_t y = 0; y < height; y++)
    for (int32_t x = 0; x < width; x++) {
      uint8_t *p = pic.bytes.data() + y * stride + x * 4;
      p[0] = red_at(x, y);
      p[1] = green_at(x, y);
      p[2] = blue_at(x, y);
      p[3] = 0xAA;
    }
  return pic;
}

// Built from the position functions rather than from a picture's bytes, so the expected pixels
// depend on neither stride nor padding.
std::string expected_rgb(int32_t width, int32_t height) {
  std::string out;
  for (int32_t y = 0; y < height; y++)
    for (int32_t x = 0; x < width; x++) {
      out += static_cast<char>(red_at(x, y));
      out += static_cast<char>(green_at(x, y));
      out += static_cast<char>(blue_at(x, y));
    }
  return out;
}

// The weights add up to 256, so the shift by 8 divides by their sum and white stays 255 (65280 >>
// 8). The sum is cut off, not rounded.
uint8_t gray_of(unsigned r, unsigned g, unsigned b) { return static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8); }

std::string expected_gray(int32_t width, int32_t height) {
  std::string out;
  for (int32_t y = 0; y < height; y++)
    for (int32_t x = 0; x < width; x++)
      out += static_cast<char>(gray_of(red_at(x, y), green_at(x, y), blue_at(x, y)));
  return out;
}

using encoder = bool (*)(vopa_mpv *, const uint8_t *, uint64_t, int32_t, int32_t, uint64_t *);

// Copies the result out of the player's buffer, which the next encoding on the same player
// overwrites. The length comes from the call, since out_buf may be larger than what was written. A
// refused encoding gives the text "<failed>", which the tests compare against.
std::string encode(vopa_mpv *player, encoder fn, const picture &pic) {
  uint64_t len = 0;
  if (!fn(player, pic.bytes.data(), pic.stride, pic.width, pic.height, &len))
    return "<failed>";
  return std::string(reinterpret_cast<const char *>(player->out_buf), len);
}

uint32_t le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--)
    v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

TEST(Tiff, OnePixelIsTheFixedHeaderAndThreeBytes) {
  // clang-format off
  const uint8_t header[128] = {
      'I', 'I', 42, 0, 8, 0, 0, 0,
      9, 0,
      0x00, 0x01, 4, 0, 1, 0, 0, 0, 1, 0, 0, 0,     // ImageWidth 1
      0x01, 0x01, 4, 0, 1, 0, 0, 0, 1, 0, 0, 0,     // ImageLength 1
      0x02, 0x01, 3, 0, 3, 0, 0, 0, 122, 0, 0, 0,   // BitsPerSample at 122
      0x03, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0,     // Compression none
      0x06, 0x01, 3, 0, 1, 0, 0, 0, 2, 0, 0, 0,     // Photometric RGB
      0x11, 0x01, 4, 0, 1, 0, 0, 0, 128, 0, 0, 0,   // StripOffsets 128
      0x15, 0x01, 3, 0, 1, 0, 0, 0, 3, 0, 0, 0,     // SamplesPerPixel 3
      0x16, 0x01, 4, 0, 1, 0, 0, 0, 1, 0, 0, 0,     // RowsPerStrip 1
      0x17, 0x01, 4, 0, 1, 0, 0, 0, 3, 0, 0, 0,     // StripByteCounts 3
      0, 0, 0, 0,                                   // no next directory
      8, 0, 8, 0, 8, 0};
  // clang-format on
  scratch_player s;
  // One pixel takes 4 bytes of a 64-byte row, so the other 60 are padding that must not reach the
  // file.
  picture pic = make_picture(1, 1, 64);
  std::string want(reinterpret_cast<const char *>(header), sizeof header);
  want += expected_rgb(1, 1);
  std::string got = encode(s.player, vopa_mpv_pack_rgb24_tiff, pic);
  ASSERT_EQ(got.size(), 131u);
  EXPECT_EQ(got, want);
}

TEST(Tiff, SizeFieldsFollowTheImage) {
  struct row {
    int32_t width, height;
  };
  for (row r : {row{640, 360}, row{17, 3}, row{1, 300}}) {
    scratch_player s;
    std::string got = encode(s.player, vopa_mpv_pack_rgb24_tiff, make_picture(r.width, r.height, r.width * 4));
    uint32_t pixel_bytes = static_cast<uint32_t>(r.width * r.height * 3);
    EXPECT_EQ(got.size(), 128u + pixel_bytes);
    // Directory entries start at byte 10 and take 12 bytes each, with the value in the last four,
    // so entry i has its value at 18 + 12 * i. Width is entry 0 (18), length entry 1 (30), rows
    // per strip entry 7 (102) and strip byte count entry 8 (114).
    EXPECT_EQ(le32(got, 18), static_cast<uint32_t>(r.width));
    EXPECT_EQ(le32(got, 30), static_cast<uint32_t>(r.height));
    EXPECT_EQ(le32(got, 102), static_cast<uint32_t>(r.height));
    EXPECT_EQ(le32(got, 114), pixel_bytes);
  }
}

TEST(Ppm, HeaderThenPixels) {
  struct row {
    int32_t width, height;
    const char *header;
  };
  for (row r : {row{1, 1, "P6\n1 1\n255\n"}, row{640, 360, "P6\n640 360\n255\n"}, row{8192, 1, "P6\n8192 1\n255\n"}}) {
    scratch_player s;
    std::string got = encode(s.player, vopa_mpv_pack_ppm, make_picture(r.width, r.height, r.width * 4));
    EXPECT_EQ(got, r.header + expected_rgb(r.width, r.height)) << r.header;
  }
  scratch_player s;
  // 11 header bytes and 3 pixel bytes; the 60 bytes of row padding add nothing.
  EXPECT_EQ(encode(s.player, vopa_mpv_pack_ppm, make_picture(1, 1, 64)).size(), 14u);
}

// Widths around the vector block sizes, and strides tight, rounded and wide.
TEST(Pixels, EveryEncodingCarriesRgbOnlyAtAnyStride) {
  for (int32_t width : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 640}) {
    uint64_t tight = static_cast<uint64_t>(width) * 4;
    // For width 17 these are 68, 128 and 260 bytes, so rows also start at offsets that are not
    // multiples of 64.
    for (uint64_t stride : {tight, vopa_mpv_frame_stride(width), tight + 192}) {
      scratch_player s;
      picture pic = make_picture(width, 3, stride);
      std::string rgb = expected_rgb(width, 3);
      SCOPED_TRACE(testing::Message() << "width " << width << " stride " << stride);
      EXPECT_EQ(encode(s.player, vopa_mpv_pack_raw_rgb, pic), rgb);
      EXPECT_EQ(encode(s.player, vopa_mpv_pack_raw_gray, pic), expected_gray(width, 3));
      EXPECT_EQ(encode(s.player, vopa_mpv_pack_rgb24_tiff, pic).substr(128), rgb);
      std::string ppm = encode(s.player, vopa_mpv_pack_ppm, pic);
      // The header's length changes with the digits of the width, so the pixels are taken from the
      // end.
      EXPECT_EQ(ppm.substr(ppm.size() - rgb.size()), rgb);
    }
  }
}

TEST(Gray, IntegerWeights) {
  struct row {
    uint8_t r, g, b, y;
  };
  // Pure colours show the truncation: 255 * 77 >> 8 is 76, 255 * 150 >> 8 is 149 and 255 * 29 >> 8
  // is 28. They add up to 253, while white, summed before the shift, gives 255.
  for (row c : {row{255, 255, 255, 255}, row{0, 0, 0, 0}, row{128, 128, 128, 128}, row{255, 0, 0, 76},
                row{0, 255, 0, 149}, row{0, 0, 255, 28}}) {
    uint8_t src[64] = {c.r, c.g, c.b, 0xAA};
    scratch_player s;
    uint64_t len = 0;
    ASSERT_TRUE(vopa_mpv_pack_raw_gray(s.player, src, 64, 1, 1, &len));
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(s.player->out_buf[0], c.y) << int(c.r) << " " << int(c.g) << " " << int(c.b);
  }
}

TEST(OutputBuffer, GrowsExactlyAndNeverShrinks) {
  scratch_player s;
  picture big = make_picture(9, 7, 64);
  picture small = make_picture(2, 2, 64);
  encode(s.player, vopa_mpv_pack_rgb24_tiff, big);
  // The capacity is exactly what the largest encoding needed, 128 + 189 = 317 bytes, with no spare
  // room.
  EXPECT_EQ(s.player->out_cap, 128u + 9 * 7 * 3);
  uint8_t *block = s.player->out_buf;
  // Every header byte is rewritten: the smaller TIFF equals a fresh one.
  scratch_player fresh;
  EXPECT_EQ(encode(s.player, vopa_mpv_pack_rgb24_tiff, small), encode(fresh.player, vopa_mpv_pack_rgb24_tiff, small));
  EXPECT_EQ(encode(s.player, vopa_mpv_pack_raw_gray, small).size(), 4u);
  EXPECT_EQ(s.player->out_buf, block);
  EXPECT_EQ(s.player->out_cap, 128u + 9 * 7 * 3);
}

// Allocation failures are injected in test builds of the module only.
#ifdef VOPA_TEST_HOOKS
TEST(OutputBuffer, FailedGrowthKeepsTheOldBlock) {
  picture small = make_picture(2, 2, 64);
  // Even the smallest big result, 1600 gray bytes, exceeds the largest small one, a TIFF of 140
  // bytes, so each encoder has to grow the buffer here.
  picture big = make_picture(40, 40, 160);
  for (encoder fn : {vopa_mpv_pack_rgb24_tiff, vopa_mpv_pack_ppm, vopa_mpv_pack_raw_rgb, vopa_mpv_pack_raw_gray}) {
    scratch_player s;
    std::string before = encode(s.player, fn, small);
    uint8_t *block = s.player->out_buf;
    uint64_t cap = s.player->out_cap;
    // A value no encoding here produces, so a write to the length on failure would show.
    uint64_t len = 12345;
    vopa_mpv_alloc_fail_after(1);
    EXPECT_FALSE(fn(s.player, big.bytes.data(), big.stride, big.width, big.height, &len));
    vopa_mpv_alloc_fail_after(0);
    EXPECT_EQ(len, 12345u);
    EXPECT_EQ(s.player->out_buf, block);
    EXPECT_EQ(s.player->out_cap, cap);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block), before.size()), before);
    // With injection switched off again, the same player must still encode within its old block
    // and then grow for the big picture.
    EXPECT_EQ(encode(s.player, fn, small), before);
    EXPECT_NE(encode(s.player, fn, big), "<failed>");
  }
}
#endif

TEST(FrameBuffer, StrideRoundsRowsUpTo64Bytes) {
  struct row {
    int32_t width;
    uint64_t stride;
  };
  // 17 pixels take 68 bytes and go up to 128, while 16 pixels fill 64 exactly and gain no extra
  // block.
  for (row r : {row{1, 64}, row{16, 64}, row{17, 128}, row{640, 2560}, row{8192, 32768}})
    EXPECT_EQ(vopa_mpv_frame_stride(r.width), r.stride) << r.width;
}

TEST(FrameBuffer, GrowsAlignedAndKeepsTheOldBlockOnFailure) {
  scratch_player s;
  ASSERT_TRUE(vopa_mpv_frame_reserve(s.player, 640));
  EXPECT_EQ(s.player->frame_cap, 640u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.player->frame_buf) % 64, 0u);
  std::memset(s.player->frame_buf, 0x5A, 640);
  uint8_t *block = s.player->frame_buf;
  // A smaller request succeeds without touching the block, so the pointer and the capacity of 640
  // both stay.
  ASSERT_TRUE(vopa_mpv_frame_reserve(s.player, 128));
  EXPECT_EQ(s.player->frame_buf, block);
  EXPECT_EQ(s.player->frame_cap, 640u);
#ifdef VOPA_TEST_HOOKS
  vopa_mpv_alloc_fail_after(1);
  EXPECT_FALSE(vopa_mpv_frame_reserve(s.player, 4096));
  vopa_mpv_alloc_fail_after(0);
  EXPECT_EQ(s.player->frame_buf, block);
  EXPECT_EQ(s.player->frame_cap, 640u);
  // The last byte of the old block still holds the fill, so the failed call left the contents
  // alone as well as the pointer.
  EXPECT_EQ(block[639], 0x5A);
#endif
  ASSERT_TRUE(vopa_mpv_frame_reserve(s.player, 4096));
  EXPECT_EQ(s.player->frame_cap, 4096u);
  // Alignment is checked again because growing may move the block, and the new address must be a
  // multiple of 64 too.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.player->frame_buf) % 64, 0u);
}

}  // namespace
