// Reading a libFuzzer input as a stream of small numbers; an exhausted
// input reads as zeros, so every input is a valid case.
#pragma once
#include <cstddef>
#include <cstdint>

struct fuzz_input {
  const uint8_t *data;
  size_t size;
  size_t at;
};

inline uint8_t fuzz_byte(fuzz_input *in) { return in->at < in->size ? in->data[in->at++] : 0; }

inline uint32_t fuzz_u32(fuzz_input *in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; i++)
    value |= static_cast<uint32_t>(fuzz_byte(in)) << (8 * i);
  return value;
}

inline uint64_t fuzz_u64(fuzz_input *in) {
  return static_cast<uint64_t>(fuzz_u32(in)) | static_cast<uint64_t>(fuzz_u32(in)) << 32;
}

// A number in 0..limit-1, from as few bytes as the limit needs.
inline uint32_t fuzz_below(fuzz_input *in, uint32_t limit) {
  uint32_t value = limit > 256 ? (fuzz_byte(in) | static_cast<uint32_t>(fuzz_byte(in)) << 8) : fuzz_byte(in);
  return limit == 0 ? 0 : value % limit;
}

// Fails the run the way libFuzzer reports it: a crash with a message.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      __builtin_printf("check failed: %s at %s:%d\n", #cond, __FILE__, __LINE__);          \
      __builtin_trap();                                                                   \
    }                                                                                     \
  } while (0)
