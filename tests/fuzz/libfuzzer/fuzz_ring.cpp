// Ring file names from random prefixes: exactly "PREFIX-SLOT.tif", always
// NUL-terminated, never a byte past the name buffer (which is a block of
// exactly VOPA_MPV_RING_NAME_SIZE bytes, so the sanitizer sees any).
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "render/async.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in{data, size, 0};
  vopa_mpv record{};
  // Any prefix the record can hold: up to 511 bytes and its NUL, longer
  // than start accepts, so that the name buffer's own limit is tried too.
  size_t len = fuzz_below(&in, sizeof record.async_prefix);
  for (size_t i = 0; i < len; i++) {
    uint8_t c = fuzz_byte(&in);
    record.async_prefix[i] = static_cast<char>(c == 0 ? '/' : c);
  }
  record.async_prefix[len] = '\0';
  int slot = fuzz_byte(&in) < 240 ? static_cast<int>(fuzz_below(&in, VOPA_MPV_RING_SLOTS))
                                  : static_cast<int>(fuzz_u32(&in));
  char *name = static_cast<char *>(std::malloc(VOPA_MPV_RING_NAME_SIZE));
  std::memset(name, 0x55, VOPA_MPV_RING_NAME_SIZE);
  vopa_mpv_ring_name(&record, slot, name);
  std::string want = std::string(record.async_prefix) + "-" + std::to_string(slot) + ".tif";
  want.resize(std::min(want.size(), static_cast<size_t>(VOPA_MPV_RING_NAME_SIZE - 1)));
  FUZZ_CHECK(std::memchr(name, '\0', VOPA_MPV_RING_NAME_SIZE) != nullptr);
  FUZZ_CHECK(want == name);
  // Every prefix that start accepts leaves room for every slot's name.
  if (len <= static_cast<size_t>(VOPA_MPV_PREFIX_MAX) && slot >= 0 && slot < VOPA_MPV_RING_SLOTS)
    FUZZ_CHECK(std::strlen(name) == len + 1 + std::to_string(slot).size() + 4);
  std::free(name);
  return 0;
}
