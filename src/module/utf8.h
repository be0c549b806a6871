// Whether bytes are UTF-8 that Emacs takes as text.
#pragma once
#include <cstddef>

// Well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF) in the LEN bytes at TEXT.
bool vopa_mpv_utf8_valid(const char *text, size_t len);
