#include "control/unsafe_args.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <initializer_list>

#include "module/alloc.h"
#include "mpv/api.h"

namespace {

// The words libmpv takes before a command's name, changing how it runs.
const char *const k_prefixes[] = {"no-osd", "osd-bar", "osd-msg", "osd-msg-bar", "osd-auto",
                                  "expand-properties", "raw", "repeatable", "async", "sync"};

bool is_prefix(const char *arg) {
  for (const char *prefix : k_prefixes)
    if (std::strcmp(arg, prefix) == 0)
      return true;
  return false;
}

// Each command whose file libmpv's core opens while the call waits, and
// the index of its file argument after the name.
struct opening_command {
  const char *name;
  int64_t file_arg;
};

const opening_command k_opening_commands[] = {
    {"sub-add", 1},  {"audio-add", 1}, {"video-add", 1},
    {"loadlist", 1}, {"screenshot-to-file", 1},
};

// libmpv takes a file:// URL for the path after it.
const char *local_path(const char *arg) {
  static const char k_scheme[] = "file://";
  return std::strncmp(arg, k_scheme, sizeof k_scheme - 1) == 0 ? arg + sizeof k_scheme - 1 : arg;
}

bool is_fifo(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Commands whose first argument libmpv opens as a URL.
const char *const k_url_commands[] = {"loadfile", "loadlist", "sub-add", "audio-add", "video-add"};

bool starts_with(const char *text, const char *prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// A URL that makes libmpv read one of this process's descriptors, which
// are Emacs's (its X connection, its processes' pipes, its terminal) or
// libmpv's own: "fd://N", "fdclose://N", and FFmpeg's "pipe:N" behind
// "lavf://" or "ffmpeg://", where FFmpeg's protocols nest ("cache:pipe:4").
// Reading Emacs's X connection takes the replies Emacs waits for.  An
// EDL lists the URLs of its segments, which libmpv opens as it would the
// URL itself: an "edl://" URL ("edl://%6%fd://4", "edl://a.mkv;fd://4"),
// or an EDL's text behind "memory://", itself maybe behind "slice://".
bool reads_a_descriptor(const char *url) {
  if (starts_with(url, "fd://") || starts_with(url, "fdclose://"))
    return true;
  if (strcasestr(url, "edl://") != nullptr || strcasestr(url, "# mpv EDL v0") != nullptr)
    return strcasestr(url, "fd://") != nullptr || strcasestr(url, "fdclose://") != nullptr;
  return (starts_with(url, "lavf://") || starts_with(url, "ffmpeg://")) &&
         (strcasestr(url, "pipe:") != nullptr || strcasestr(url, "fd:") != nullptr);
}

bool is_url_command(const char *name) {
  for (const char *command : k_url_commands)
    if (std::strcmp(name, command) == 0)
      return true;
  return false;
}

// An integer argument as libmpv reads one: decimal, else C's notation
// (0x10, 010), within an int.
bool parse_mpv_int(const char *text, int64_t *value) {
  for (int base : {10, 0}) {
    char *end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(text, &end, base);
    if (end != text && *end == '\0') {
      if (errno != 0 || parsed < INT_MIN || parsed > INT_MAX)
        return false;
      *value = parsed;
      return true;
    }
  }
  return false;
}

// overlay-add's arguments after its name.
enum { k_overlay_file = 4, k_overlay_offset = 5, k_overlay_h = 8, k_overlay_stride = 9 };

// Reads the first SIZE bytes of the regular file PATH into a new block;
// null when it is not one, is shorter, or cannot be read.  Opening does
// not wait for a FIFO's writer.
void *read_regular_file(const char *path, int64_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return nullptr;
  struct stat st;
  void *block = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= size)
    block = vopa_mpv_alloc(static_cast<size_t>(size));
  int64_t done = 0;
  while (block != nullptr && done < size) {
    ssize_t got = pread(fd, static_cast<char *>(block) + done, static_cast<size_t>(size - done), done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      // Truncated since the fstat, or unreadable.
      vopa_mpv_free(block);
      block = nullptr;
    }
    done += got > 0 ? got : 0;
  }
  close(fd);
  return block;
}

// overlay-add names its pixels by a file that libmpv maps and reads
// offset + h * stride bytes of (computed in int), by "@FD", or by "&ADDRESS",
// a raw pointer.  Lisp has neither pointers nor descriptors of its own to
// give; a file shorter than that (or truncated meanwhile) faults in libmpv.
// So the module reads the file itself and passes the address of its copy.
int make_overlay_safe(char **args, int64_t count, void **pixels) {
  if (count <= k_overlay_stride)
    return 0;  // libmpv refuses the missing arguments itself
  const char *file = args[k_overlay_file];
  if (file[0] == '&' || file[0] == '@')
    return MPV_ERROR_INVALID_PARAMETER;
  int64_t offset = 0, h = 0, stride = 0;
  if (!parse_mpv_int(args[k_overlay_offset], &offset) || !parse_mpv_int(args[k_overlay_h], &h) ||
      !parse_mpv_int(args[k_overlay_stride], &stride))
    return MPV_ERROR_INVALID_PARAMETER;
  if (h <= 0 || stride <= 0)
    return 0;  // libmpv refuses these before it opens anything
  int64_t size = offset + h * stride;
  if (offset < 0 || size > INT_MAX)
    return MPV_ERROR_INVALID_PARAMETER;
  void *copy = read_regular_file(file, size);
  if (copy == nullptr)
    return MPV_ERROR_INVALID_PARAMETER;
  char *address = static_cast<char *>(vopa_mpv_alloc(32));
  if (address == nullptr) {
    vopa_mpv_free(copy);
    return MPV_ERROR_NOMEM;
  }
  std::snprintf(address, 32, "&%ju", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(copy)));
  vopa_mpv_free(args[k_overlay_file]);
  args[k_overlay_file] = address;
  *pixels = copy;
  return 0;
}

}  // namespace

int vopa_mpv_make_command_safe(char **argv, int64_t count, void **pixels) {
  int64_t name = 0;
  bool expands = false, async = false;
  for (; name < count && is_prefix(argv[name]); name++) {
    expands = expands || std::strcmp(argv[name], "expand-properties") == 0;
    async = async || std::strcmp(argv[name], "async") == 0;
  }
  if (name == count)
    return 0;
  char **args = argv + name;
  int64_t args_count = count - name;
  bool url = is_url_command(args[0]);
  if (url && args_count > 1 && reads_a_descriptor(args[1]))
    return MPV_ERROR_INVALID_PARAMETER;
  bool overlay = std::strcmp(args[0], "overlay-add") == 0;
  bool opening = overlay || url;
  for (const opening_command &command : k_opening_commands)
    if (std::strcmp(args[0], command.name) == 0) {
      opening = true;
      if (command.file_arg < args_count && is_fifo(local_path(args[command.file_arg])))
        return MPV_ERROR_INVALID_PARAMETER;
    }
  // What the module checked must be what libmpv acts on, while the call
  // waits: not text libmpv expands afterwards, nor a command left running.
  if (opening && (expands || (overlay && async)))
    return MPV_ERROR_INVALID_PARAMETER;
  return overlay ? make_overlay_safe(args, args_count, pixels) : 0;
}
