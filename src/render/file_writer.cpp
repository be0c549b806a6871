// Writing a finished image to a file in one piece.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "render/file_writer.h"

namespace {

// Short writes continue with the rest; a signal before any byte moved
// repeats the call; a write that moves nothing is a failure, not a loop.
bool vopa_mpv_write_all_fd(int fd, const uint8_t *data, uint64_t len) {
  uint64_t written = 0;
  while (written < len) {
    ssize_t n = write(fd, data + written, static_cast<size_t>(len - written));
    if (n > 0) {
      written += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    return false;
  }
  return true;
}

// Opened without waiting (a FIFO with no reader gives ENXIO at once), then
// back to blocking writes, so that a reader that lags is still served whole.
int vopa_mpv_open_for_writing(const char *path, bool regular_only) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0)
    return -1;
  struct stat st {};
  bool usable = fstat(fd, &st) == 0 && (!regular_only || S_ISREG(st.st_mode));
  int flags = fcntl(fd, F_GETFL);
  if (!usable || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// In place, no temporary file: the image is either written whole or the
// caller hears of the failure.  Close-on-exec so that a process Emacs starts
// meanwhile never inherits the half-written file.
bool vopa_mpv_write_file(const char *path, const uint8_t *data, uint64_t len, bool regular_only) {
  int fd = vopa_mpv_open_for_writing(path, regular_only);
  if (fd < 0)
    return false;
  bool whole = vopa_mpv_write_all_fd(fd, data, len);
  // close reports late errors (a full disk on some file systems); its result counts.
  bool closed = close(fd) == 0;
  return whole && closed;
}

}  // namespace

bool vopa_mpv_write_all_file(const char *path, const uint8_t *data, uint64_t len) {
  return vopa_mpv_write_file(path, data, len, false);
}

bool vopa_mpv_write_ring_file(const char *path, const uint8_t *data, uint64_t len) {
  return vopa_mpv_write_file(path, data, len, true);
}
