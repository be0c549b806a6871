#include "control/blocking_open.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// Each command and the index of its file argument.
struct opening_command {
  const char *name;
  int64_t file_arg;
};

const opening_command k_opening_commands[] = {
    {"sub-add", 1},  {"audio-add", 1},          {"video-add", 1},
    {"loadlist", 1}, {"screenshot-to-file", 1}, {"overlay-add", 4},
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

}  // namespace

bool vopa_mpv_command_opens_fifo(char **argv, int64_t count) {
  for (const opening_command &command : k_opening_commands)
    if (command.file_arg < count && std::strcmp(argv[0], command.name) == 0)
      return is_fifo(local_path(argv[command.file_arg]));
  return false;
}
