// Node conversion over random mpv_node trees, through a minimal emacs_env
// of this test's own: its Lisp values are plain records, and the result is
// printed and compared with what the format table says the tree becomes.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/node.h"
#include "fuzz_input.h"

// The fake Lisp: symbols, integers, floats, strings and conses.
struct emacs_value_tag {
  enum { symbol, integer, floating, text, bytes, cons } kind;
  std::string name;  // symbol name, or the string's bytes
  int64_t integer_value;
  double float_value;
  emacs_value car, cdr;
};

namespace {

struct fake_lisp {
  std::vector<std::unique_ptr<emacs_value_tag>> heap;
  std::map<std::string, emacs_value> symbols;
};

fake_lisp *g_lisp;

emacs_value fresh(void) {
  g_lisp->heap.push_back(std::make_unique<emacs_value_tag>());
  return g_lisp->heap.back().get();
}

emacs_value fake_intern(emacs_env *, const char *name) {
  emacs_value &slot = g_lisp->symbols[name];
  if (slot == nullptr) {
    slot = fresh();
    slot->kind = emacs_value_tag::symbol;
    slot->name = name;
  }
  return slot;
}

// The conversion calls no Lisp function but cons.
emacs_value fake_funcall(emacs_env *env, emacs_value fn, ptrdiff_t nargs, emacs_value *args) {
  FUZZ_CHECK(fn == fake_intern(env, "cons") && nargs == 2);
  emacs_value cell = fresh();
  cell->kind = emacs_value_tag::cons;
  cell->car = args[0];
  cell->cdr = args[1];
  return cell;
}

emacs_value fake_make_integer(emacs_env *, intmax_t value) {
  emacs_value v = fresh();
  v->kind = emacs_value_tag::integer;
  v->integer_value = value;
  return v;
}

emacs_value fake_make_float(emacs_env *, double value) {
  emacs_value v = fresh();
  v->kind = emacs_value_tag::floating;
  v->float_value = value;
  return v;
}

emacs_value make_chars(const char *data, ptrdiff_t len, bool unibyte) {
  FUZZ_CHECK(len >= 0);
  emacs_value v = fresh();
  v->kind = unibyte ? emacs_value_tag::bytes : emacs_value_tag::text;
  v->name.assign(data, static_cast<size_t>(len));
  return v;
}

// Emacs's own test, written out by code point: well-formed UTF-8 only.
bool utf8_ok(const std::string &bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned c = static_cast<unsigned char>(bytes[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || i + n >= bytes.size())
      return false;
    unsigned code = n == 0 ? c : c & (0x3Fu >> n);
    for (size_t k = 1; k <= n; k++) {
      unsigned b = static_cast<unsigned char>(bytes[i + k]);
      if ((b >> 6) != 2)
        return false;
      code = code << 6 | (b & 0x3F);
    }
    const unsigned least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000))
      return false;
    i += n + 1;
  }
  return true;
}

// Emacs signals an error for text that is not UTF-8.
emacs_value fake_make_string(emacs_env *, const char *data, ptrdiff_t len) {
  FUZZ_CHECK(len >= 0 && utf8_ok(std::string(data, static_cast<size_t>(len))));
  return make_chars(data, len, false);
}
emacs_value fake_make_unibyte_string(emacs_env *, const char *data, ptrdiff_t len) {
  return make_chars(data, len, true);
}

std::string hex(const char *data, size_t len) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < len; i++) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(data[i]));
    out += two;
  }
  return out;
}

std::string float_text(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return "f" + std::to_string(bits);
}

// Printing appends to one string: trees can be thousands of nodes deep in
// lists, and copying per level would cost memory by the square.
void print(emacs_value v, std::string &out) {
  switch (v->kind) {
  case emacs_value_tag::symbol: out += v->name; break;
  case emacs_value_tag::integer: out += "i" + std::to_string(v->integer_value); break;
  case emacs_value_tag::floating: out += float_text(v->float_value); break;
  case emacs_value_tag::text: out += "s\"" + hex(v->name.data(), v->name.size()) + "\""; break;
  case emacs_value_tag::bytes: out += "u\"" + hex(v->name.data(), v->name.size()) + "\""; break;
  default:
    out += "(";
    print(v->car, out);
    out += " . ";
    print(v->cdr, out);
    out += ")";
    break;
  }
}

// The format table, written out on its own.
void expect(const mpv_node *node, std::string &out);

// Text that is not UTF-8 comes as a unibyte string of its bytes.
void expect_text(const char *text, std::string &out) {
  if (text == nullptr)
    out += "nil";
  else
    out += (utf8_ok(text) ? "s\"" : "u\"") + hex(text, std::strlen(text)) + "\"";
}

void expect_list(const mpv_node_list *list, bool map, std::string &out) {
  if (list == nullptr || list->num < 1) {
    out += "nil";
    return;
  }
  for (int i = 0; i < list->num; i++) {
    out += "(";
    if (map) {
      out += "(";
      expect_text(list->keys[i], out);
      out += " . ";
    }
    expect(&list->values[i], out);
    out += map ? ") . " : " . ";
  }
  out += "nil" + std::string(static_cast<size_t>(list->num), ')');
}

int raw_format(const mpv_node *node) {
  int format;
  std::memcpy(&format, &node->format, sizeof format);
  return format;
}

void expect(const mpv_node *node, std::string &out) {
  if (node == nullptr) {
    out += "nil";
    return;
  }
  switch (raw_format(node)) {
  case 1: case 2: expect_text(node->u.string, out); break;
  case 3: out += node->u.flag != 0 ? "t" : "nil"; break;
  case 4: out += "i" + std::to_string(node->u.int64); break;
  case 5: out += float_text(node->u.double_); break;
  case 7: expect_list(node->u.list, false, out); break;
  case 8: expect_list(node->u.list, true, out); break;
  case 9:
    if (node->u.ba == nullptr || node->u.ba->data == nullptr)
      out += "nil";
    else
      out += "u\"" + hex(static_cast<const char *>(node->u.ba->data), node->u.ba->size) + "\"";
    break;
  default: out += "nil"; break;
  }
}

// Random trees; everything they point to lives in the arena until the input is done.
struct arena {
  std::vector<std::unique_ptr<char[]>> chars;
  std::vector<std::unique_ptr<mpv_node[]>> nodes;
  std::vector<std::unique_ptr<char *[]>> keys;
  std::vector<std::unique_ptr<mpv_node_list>> lists;
  std::vector<std::unique_ptr<mpv_byte_array>> arrays;
};

// Text as libmpv may hold it: ASCII, UTF-8 of random code points (some of
// them surrogates or past U+10FFFF when the top bits say so), or any bytes.
char *random_text(fuzz_input *in, arena *a) {
  if (fuzz_byte(in) < 16)
    return nullptr;
  int kind = fuzz_byte(in) % 3;
  size_t count = fuzz_below(in, fuzz_byte(in) < 8 ? 3000 : 12);
  std::string text;
  for (size_t i = 0; i < count; i++) {
    uint32_t c = kind == 0 ? 1 + fuzz_byte(in) % 127 : kind == 1 ? fuzz_u32(in) % 0x110800 : fuzz_byte(in);
    if (c == 0)
      c = 'a' + i % 26;
    if (kind != 1 || c < 0x80) {
      text += static_cast<char>(c);
    } else {
      int n = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
      text += static_cast<char>(((0xFF00u >> (n + 1)) & 0xFF) | (c >> (6 * n)));
      for (int k = n - 1; k >= 0; k--)
        text += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
    }
  }
  a->chars.push_back(std::make_unique<char[]>(text.size() + 1));
  std::memcpy(a->chars.back().get(), text.c_str(), text.size() + 1);
  return a->chars.back().get();
}

void fill(mpv_node *node, fuzz_input *in, arena *a, int depth);

mpv_node_list *random_list(fuzz_input *in, arena *a, int depth, bool map) {
  if (fuzz_byte(in) < 10)
    return nullptr;
  int num = static_cast<int>(fuzz_below(in, depth > 8 ? 3 : 9)) - (fuzz_byte(in) < 8 ? 3 : 0);
  a->lists.push_back(std::make_unique<mpv_node_list>());
  mpv_node_list *list = a->lists.back().get();
  list->num = num;
  size_t n = num > 0 ? static_cast<size_t>(num) : 0;
  a->nodes.push_back(std::make_unique<mpv_node[]>(n + 1));
  list->values = n > 0 ? a->nodes.back().get() : nullptr;
  list->keys = nullptr;
  if (map && n > 0) {
    a->keys.push_back(std::make_unique<char *[]>(n));
    list->keys = a->keys.back().get();
  }
  for (size_t i = 0; i < n; i++) {
    if (list->keys != nullptr)
      list->keys[i] = random_text(in, a);
    fill(&list->values[i], in, a, depth + 1);
  }
  return list;
}

void fill(mpv_node *node, fuzz_input *in, arena *a, int depth) {
  std::memset(node, 0, sizeof *node);
  uint8_t pick = fuzz_byte(in);
  // Mostly the formats libmpv gives, sometimes any int; deep trees thin out.
  int format = pick < 240 ? pick % 10 : static_cast<int>(fuzz_u32(in));
  if (depth > 40 && (format == 7 || format == 8))
    format = 4;
  std::memcpy(&node->format, &format, sizeof format);
  switch (format) {
  case 1: case 2: node->u.string = random_text(in, a); break;
  case 3: node->u.flag = fuzz_byte(in) < 128 ? 0 : static_cast<int>(fuzz_u32(in)); break;
  case 4: node->u.int64 = static_cast<int64_t>(fuzz_u64(in)); break;
  case 5: {
    uint64_t bits = fuzz_u64(in);
    std::memcpy(&node->u.double_, &bits, sizeof bits);
    break;
  }
  case 7: case 8: node->u.list = random_list(in, a, depth, format == 8); break;
  case 9: {
    if (fuzz_byte(in) < 16)
      break;
    a->arrays.push_back(std::make_unique<mpv_byte_array>());
    mpv_byte_array *ba = a->arrays.back().get();
    ba->size = fuzz_below(in, 600);
    ba->data = nullptr;
    if (fuzz_byte(in) >= 16) {
      // Any bytes, NULs included; a block of its own so that ASan sees a
      // read past its size.
      a->chars.push_back(std::make_unique<char[]>(ba->size));
      char *bytes = a->chars.back().get();
      for (size_t i = 0; i < ba->size; i++)
        bytes[i] = static_cast<char>(fuzz_byte(in));
      ba->data = bytes;
    }
    node->u.ba = ba;
    break;
  }
  default:
    // Whatever the union holds must not be read for these formats.
    node->u.int64 = static_cast<int64_t>(fuzz_u64(in));
    break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in{data, size, 0};
  fake_lisp lisp;
  g_lisp = &lisp;
  emacs_env env{};
  env.size = sizeof env;
  env.intern = fake_intern;
  env.funcall = fake_funcall;
  env.make_integer = fake_make_integer;
  env.make_float = fake_make_float;
  env.make_string = fake_make_string;
  env.make_unibyte_string = fake_make_unibyte_string;
  arena a;
  mpv_node root;
  fill(&root, &in, &a, 0);
  const mpv_node *node = fuzz_byte(&in) == 255 ? nullptr : &root;
  std::string got, want;
  print(vopa_mpv_node_to_lisp(&env, node), got);
  expect(node, want);
  if (got != want) {
    std::printf("got  %s\nwant %s\n", got.substr(0, 2000).c_str(), want.substr(0, 2000).c_str());
    FUZZ_CHECK(got == want);
  }
  g_lisp = nullptr;
  return 0;
}
