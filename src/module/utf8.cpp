#include "module/utf8.h"

namespace {

// A lead byte's count of continuation bytes and the smallest code point it
// may encode; a count of -1 for bytes that never lead.
struct vopa_mpv_utf8_lead {
  int continuations;
  unsigned min;
  unsigned bits;
};

vopa_mpv_utf8_lead vopa_mpv_utf8_lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF)
    return {1, 0x80, c & 0x1Fu};
  if (c >= 0xE0 && c <= 0xEF)
    return {2, 0x800, c & 0x0Fu};
  if (c >= 0xF0 && c <= 0xF4)
    return {3, 0x10000, c & 0x07u};
  return {-1, 0, 0};
}

}  // namespace

bool vopa_mpv_utf8_valid(const char *text, size_t len) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  size_t i = 0;
  while (i < len) {
    if (s[i] < 0x80) {
      i++;
      continue;
    }
    vopa_mpv_utf8_lead lead = vopa_mpv_utf8_lead_of(s[i]);
    if (lead.continuations < 0 || len - i <= static_cast<size_t>(lead.continuations))
      return false;
    unsigned code = lead.bits;
    for (int k = 1; k <= lead.continuations; k++) {
      if ((s[i + k] & 0xC0) != 0x80)
        return false;
      code = code << 6 | (s[i + k] & 0x3Fu);
    }
    if (code < lead.min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += static_cast<size_t>(lead.continuations) + 1;
  }
  return true;
}
