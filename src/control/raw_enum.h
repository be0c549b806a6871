// libmpv is a C library: its enum fields may hold any int (a newer libmpv's
// event or format, a stray value), and C++ must not load such a value as the
// enum type.  Fields are therefore read as plain ints.
#pragma once
#include <cstring>

template <typename E>
int vopa_mpv_raw_enum(const E &field) {
  static_assert(sizeof(E) == sizeof(int), "libmpv's enums are int-sized");
  int value = 0;
  std::memcpy(&value, &field, sizeof value);
  return value;
}
