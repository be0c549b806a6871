// The packing kernels against the byte-at-a-time rule: every kernel, every
// width class (vector blocks, tails, both), every kind of row layout.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "render/pack.h"

namespace {

struct pack_kernel_under_test {
  std::string name;
  vopa_mpv_pack_fn rgb24;
  vopa_mpv_pack_fn gray;
};

// The supported kernels of the table plus the dispatched entry points.
std::vector<pack_kernel_under_test> pack_kernels_under_test(void) {
  std::vector<pack_kernel_under_test> kernels;
  size_t count = 0;
  const vopa_mpv_pack_kernel *table = vopa_mpv_pack_kernels(&count);
  for (size_t i = 0; i < count; i++)
    if (table[i].supported)
      kernels.push_back({table[i].name, table[i].rgb24, table[i].gray});
  std::string in_use = vopa_mpv_pack_kernel_in_use();
  kernels.push_back({"dispatched:" + in_use, vopa_mpv_pack_rgb24,
                     vopa_mpv_pack_gray});
  return kernels;
}

// Exactly `size` bytes at a chosen distance from a 64-byte boundary, so that
// AddressSanitizer sees any read past the last pixel.
struct pack_block {
  void *base = nullptr;
  uint8_t *data = nullptr;
  pack_block(size_t size, size_t offset) {
    if (posix_memalign(&base, 64, offset + size) == 0)
      data = static_cast<uint8_t *>(base) + offset;
  }
  ~pack_block() { std::free(base); }
  pack_block(const pack_block &) = delete;
  pack_block &operator=(const pack_block &) = delete;
};

// `size` bytes that end where a PROT_NONE page begins.
struct pack_guarded {
  uint8_t *map = nullptr;
  size_t map_len = 0;
  uint8_t *data = nullptr;
  explicit pack_guarded(size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t body = (size + page - 1) / page * page;
    map_len = body + page;
    void *m = mmap(nullptr, map_len, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
      return;
    map = static_cast<uint8_t *>(m);
    if (mprotect(map + body, page, PROT_NONE) != 0)
      return;
    data = map + body - size;
  }
  ~pack_guarded() {
    if (map != nullptr)
      munmap(map, map_len);
  }
  pack_guarded(const pack_guarded &) = delete;
  pack_guarded &operator=(const pack_guarded &) = delete;
};

size_t pack_source_bytes(int32_t width, int32_t height, uint64_t stride) {
  return static_cast<size_t>(stride) * static_cast<size_t>(height - 1) +
         static_cast<size_t>(width) * 4;
}

// Random bytes with many 255s and 0s, so that the largest weighted sums and
// every saturation boundary are reached; the first pixel is white.
void pack_fill_random(uint8_t *p, size_t n, std::mt19937 &rng) {
  std::uniform_int_distribution<int> pick(0, 7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = 0; i < n; i++) {
    int k = pick(rng);
    p[i] = static_cast<uint8_t>(k < 2 ? 255 : k < 3 ? 0 : byte(rng));
  }
  std::memset(p, 255, n < 3 ? n : 3);
}

const int32_t k_widths[] = {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 640, 1919};

// Offsets are of the first byte from a 64-byte boundary.
struct pack_layout {
  const char *name;
  uint64_t (*stride)(int32_t width);
  size_t src_offset;
  size_t out_offset;
};

uint64_t pack_stride_tight(int32_t w) { return uint64_t(w) * 4; }
uint64_t pack_stride_64(int32_t w) {
  return (uint64_t(w) * 4 + 63) & ~uint64_t(63);
}
uint64_t pack_stride_plus4(int32_t w) { return uint64_t(w) * 4 + 4; }
uint64_t pack_stride_plus60(int32_t w) { return uint64_t(w) * 4 + 60; }

const pack_layout k_layouts[] = {
    {"tight", pack_stride_tight, 0, 0},
    {"rounded to 64", pack_stride_64, 0, 0},
    {"stride +4", pack_stride_plus4, 0, 16},
    {"stride +60", pack_stride_plus60, 0, 8},
    {"tight, odd addresses", pack_stride_tight, 1, 15},
    {"tight, output at +16", pack_stride_tight, 0, 16},
    {"stride +4, odd addresses", pack_stride_plus4, 3, 17},
};

const size_t k_canary = 64;

// Runs `fn` into a block at `out_offset` from a 64-byte boundary, with a
// canary tail, and returns what it wrote; fails the test if it wrote past
// `len`.
std::vector<uint8_t> pack_run(vopa_mpv_pack_fn fn, const uint8_t *src,
                              uint64_t stride, int32_t width, int32_t height,
                              size_t len, size_t out_offset = 0) {
  pack_block out(len + k_canary, out_offset);
  if (out.data == nullptr) {
    ADD_FAILURE() << "out of memory";
    return {};
  }
  std::memset(out.data, 0xA5, len + k_canary);
  fn(src, stride, width, height, out.data);
  for (size_t i = len; i < len + k_canary; i++)
    if (out.data[i] != 0xA5) {
      ADD_FAILURE() << "byte " << i - len << " past the output was written";
      break;
    }
  return std::vector<uint8_t>(out.data, out.data + len);
}

// The last pixel of a tightly packed picture, and the last output byte, sit
// right before an unmapped page: any read or write past them faults. Each
// kernel runs first in a child process, so that a fault names its case.
TEST(Pack, NoAccessPastTheLastPixelOrTheLastOutputByte) {
  GTEST_FLAG_SET(death_test_style, "fast");
  std::mt19937 rng(99);
  for (int32_t width : k_widths) {
    for (int32_t height : {1, 2}) {
      for (uint64_t stride : {uint64_t(width) * 4, uint64_t(width) * 4 + 4}) {
        size_t bytes = pack_source_bytes(width, height, stride);
        size_t pixels = size_t(width) * height;
        pack_guarded src(bytes);
        pack_guarded rgb(pixels * 3);
        pack_guarded grey(pixels);
        ASSERT_NE(src.data, nullptr);
        ASSERT_NE(rgb.data, nullptr);
        ASSERT_NE(grey.data, nullptr);
        pack_fill_random(src.data, bytes, rng);
        std::vector<uint8_t> want_rgb(pixels * 3), want_grey(pixels);
        vopa_mpv_pack_rgb24_scalar(src.data, stride, width, height,
                                   want_rgb.data());
        vopa_mpv_pack_gray_scalar(src.data, stride, width, height,
                                  want_grey.data());
        for (const pack_kernel_under_test &k : pack_kernels_under_test()) {
          SCOPED_TRACE(k.name + ", width " + std::to_string(width) +
                       ", height " + std::to_string(height));
          auto run = [&] {
            k.rgb24(src.data, stride, width, height, rgb.data);
            k.gray(src.data, stride, width, height, grey.data);
          };
          EXPECT_EXIT((run(), std::exit(0)), testing::ExitedWithCode(0), "");
          if (HasFailure())
            return;
          run();
          EXPECT_EQ(0, std::memcmp(rgb.data, want_rgb.data(), pixels * 3));
          EXPECT_EQ(0, std::memcmp(grey.data, want_grey.data(), pixels));
        }
      }
    }
  }
}

TEST(Pack, EveryKernelMatchesTheScalarRule) {
  const int32_t height = 3;
  std::mt19937 rng(20240611);
  for (const pack_kernel_under_test &k : pack_kernels_under_test()) {
    for (int32_t width : k_widths) {
      for (const pack_layout &layout : k_layouts) {
        SCOPED_TRACE(k.name + ", width " + std::to_string(width) + ", " +
                     layout.name);
        uint64_t stride = layout.stride(width);
        size_t bytes = pack_source_bytes(width, height, stride);
        pack_block src(bytes, layout.src_offset);
        ASSERT_NE(src.data, nullptr);
        pack_fill_random(src.data, bytes, rng);
        size_t pixels = size_t(width) * height;
        size_t out = layout.out_offset;
        EXPECT_EQ(pack_run(k.rgb24, src.data, stride, width, height,
                           pixels * 3, out),
                  pack_run(vopa_mpv_pack_rgb24_scalar, src.data, stride, width,
                           height, pixels * 3));
        EXPECT_EQ(pack_run(k.gray, src.data, stride, width, height, pixels,
                           out),
                  pack_run(vopa_mpv_pack_gray_scalar, src.data, stride, width,
                           height, pixels));
      }
    }
  }
}

struct pack_gray_case {
  uint8_t r, g, b, y;
};

const pack_gray_case k_gray_cases[] = {
    {255, 255, 255, 255}, {0, 0, 0, 0}, {128, 128, 128, 128},
    {255, 0, 0, 76},      {0, 255, 0, 149}, {0, 0, 255, 28},
};

// 70 pixels: whole vector blocks for every kernel and a tail.
TEST(Pack, GreyOfKnownColours) {
  const int32_t width = 70;
  const size_t n = sizeof k_gray_cases / sizeof k_gray_cases[0];
  std::vector<uint8_t> src(size_t(width) * 4);
  for (int32_t x = 0; x < width; x++) {
    const pack_gray_case &c = k_gray_cases[size_t(x) % n];
    uint8_t px[4] = {c.r, c.g, c.b, 0xFF};
    std::memcpy(&src[size_t(x) * 4], px, 4);
  }
  for (const pack_kernel_under_test &k : pack_kernels_under_test()) {
    std::vector<uint8_t> y(width);
    k.gray(src.data(), src.size(), width, 1, y.data());
    for (int32_t x = 0; x < width; x++) {
      const pack_gray_case &c = k_gray_cases[size_t(x) % n];
      EXPECT_EQ(y[x], c.y) << k.name << ", pixel " << x << " (" << int(c.r)
                           << ", " << int(c.g) << ", " << int(c.b) << ")";
    }
  }
}

// Every one of the 2^24 colours once: the vector arithmetic has nowhere
// left to differ from the scalar rule.
TEST(Pack, GreyOfEveryColourMatchesTheScalarRule) {
  const int32_t width = 4096, height = 4096;
  std::vector<uint8_t> src(size_t(width) * height * 4);
  for (size_t i = 0; i < size_t(width) * height; i++) {
    uint8_t px[4] = {uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 0x5A};
    std::memcpy(&src[i * 4], px, 4);
  }
  std::vector<uint8_t> want(size_t(width) * height);
  vopa_mpv_pack_gray_scalar(src.data(), uint64_t(width) * 4, width, height,
                            want.data());
  for (const pack_kernel_under_test &k : pack_kernels_under_test()) {
    std::vector<uint8_t> got(want.size());
    k.gray(src.data(), uint64_t(width) * 4, width, height, got.data());
    EXPECT_TRUE(got == want) << k.name;
  }
}

// Byte 3 of each pixel and the bytes past each row's pixels are set to a
// marker; the output is the RGB triples the picture was made of, and the
// same whatever the marker.
TEST(Pack, FourthByteAndRowPaddingNeverReachTheOutput) {
  const int32_t height = 2;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int32_t width : k_widths) {
    uint64_t stride = uint64_t(width) * 4 + 60;
    size_t pixels = size_t(width) * height;
    std::vector<uint8_t> rgb(pixels * 3);
    for (uint8_t &v : rgb)
      v = uint8_t(byte(rng));
    std::vector<uint8_t> src0(pack_source_bytes(width, height, stride));
    std::vector<uint8_t> src1(src0.size());
    for (const uint8_t marker : {uint8_t(0x00), uint8_t(0xFF)}) {
      std::vector<uint8_t> &src = marker == 0 ? src0 : src1;
      std::memset(src.data(), marker, src.size());
      for (size_t p = 0; p < pixels; p++) {
        size_t r = p / size_t(width), x = p % size_t(width);
        std::memcpy(&src[r * stride + x * 4], &rgb[p * 3], 3);
      }
    }
    for (const pack_kernel_under_test &k : pack_kernels_under_test()) {
      SCOPED_TRACE(k.name + ", width " + std::to_string(width));
      EXPECT_EQ(pack_run(k.rgb24, src0.data(), stride, width, height,
                         pixels * 3), rgb);
      EXPECT_EQ(pack_run(k.rgb24, src1.data(), stride, width, height,
                         pixels * 3), rgb);
      EXPECT_EQ(pack_run(k.gray, src0.data(), stride, width, height, pixels),
                pack_run(k.gray, src1.data(), stride, width, height, pixels));
    }
  }
}

// The entry points use the last kernel of the table that this CPU runs: the
// table lists them slowest first.
TEST(Pack, DispatchTakesTheFastestSupportedKernel) {
  size_t count = 0;
  const vopa_mpv_pack_kernel *table = vopa_mpv_pack_kernels(&count);
  ASSERT_GE(count, 1u);
  EXPECT_STREQ(table[0].name, "scalar");
  EXPECT_TRUE(table[0].supported);
  std::string supported;
  const char *last = nullptr;
  for (size_t i = 0; i < count; i++)
    if (table[i].supported) {
      supported += std::string(" ") + table[i].name;
      last = table[i].name;
    }
  EXPECT_STREQ(vopa_mpv_pack_kernel_in_use(), last);
  RecordProperty("supported_kernels", supported);
}

}  // namespace
