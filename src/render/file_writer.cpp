// Writing a finished image to a file in one piece.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "render/file_writer.h"

namespace {

// How long a reader of a FIFO may take nothing before it counts as gone:
// one that opened it and stopped reading (libmpv playing that FIFO, say)
// would otherwise hold Emacs for good.
constexpr int k_stall_ms = 2000;

// Waits until FD takes more bytes; false when it took none for k_stall_ms.
bool vopa_mpv_wait_writable(int fd) {
  pollfd entry = {fd, POLLOUT, 0};
  for (;;) {
    int ready = poll(&entry, 1, k_stall_ms);
    if (ready > 0)
      return true;
    if (ready == 0 || errno != EINTR)
      return false;
  }
}

// Short writes continue with the rest; a signal before any byte moved
// repeats the call; a full pipe is waited on while its reader reads; a
// write that moves nothing is a failure, not a loop.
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
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && vopa_mpv_wait_writable(fd))
      continue;
    return false;
  }
  return true;
}

// Opened without waiting (a FIFO with no reader gives ENXIO at once), and
// left so: a reader that lags is still served whole, one that stopped is
// not waited on for good.  (A regular file's writes block as ever.)
int vopa_mpv_open_for_writing(const char *path, bool regular_only) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0)
    return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || (regular_only && !S_ISREG(st.st_mode))) {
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
