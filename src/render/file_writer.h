// Writing a finished image to a file in one piece.
#pragma once
#include <cstdint>

// Writes LEN bytes to PATH (created 0600, opened close-on-exec), whole or not
// at all as far as the result tells: true only when every byte was written
// and the file closed without error.  Opening never waits: a FIFO with no
// reader fails at once, and one whose reader takes nothing for 2 s fails
// then.
bool vopa_mpv_write_all_file(const char *path, const uint8_t *data, uint64_t len);

// The same for a ring slot, which must also be a regular file: anything
// else at its name (a FIFO whose reader may stop reading, a device) fails.
bool vopa_mpv_write_ring_file(const char *path, const uint8_t *data, uint64_t len);
