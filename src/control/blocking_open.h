// Commands that libmpv's core carries out itself, opening the file one of
// their arguments names, while mpv_command waits for the core.
#pragma once
#include <cstdint>

// true when ARGV (COUNT strings) is such a command and its file is a FIFO:
// opening one that no process writes to (or reads from) never returns,
// and Emacs would wait with it for good.
bool vopa_mpv_command_opens_fifo(char **argv, int64_t count);
