// vopa-video-mpv--native-cell-lines and -render-cells: the half-block lines
// of a frame that differ from the last frame's, each with its runs of one
// face.  The first takes frames of raw RGB from Lisp; the second renders the
// player's current frame and keeps it for the next call, so that no frame
// goes through a Lisp string (each would be garbage to collect).
#include <cstring>

#include "module/alloc.h"
#include "module/handlers.h"
#include "module/lisp.h"
#include "module/player.h"
#include "render/cell_paint.h"
#include "render/cells.h"
#include "render/pack.h"
#include "render/render.h"

namespace {

// Widest line and most lines: render-raw's largest side.
constexpr int32_t k_max_cells = 2048;

// What one call works in: the frames it compares and one line's arrays,
// all in BLOCK, with room for the Lisp strings a call copies (each with the
// NUL that copy_string_contents adds).
struct vopa_mpv_cell_work {
  const uint8_t *pixels;
  const uint8_t *old;  // null: every line counts as changed
  const uint8_t *map;  // 256 channel values, or null
  uint32_t *colors;    // new upper, new lower, old upper, old lower
  uint8_t *glyphs;
  vopa_mpv_cell_run *runs;
  char *text;
  char *shown;      // what a string given to draw over holds, and its NUL
  emacs_value strings;  // those strings by line, or nil
  emacs_value aset;     // the symbol, interned once a call
  vopa_mpv_cell_paint *paint;  // runs the strings show, or null: Lisp paints
  emacs_value face;     // face of a face key, for PAINT
  uint8_t *copies;  // COPY_BYTES for the caller
  void *block;
};

bool vopa_mpv_cell_work_alloc(vopa_mpv_cell_work *work, int32_t width, size_t copy_bytes) {
  size_t cells = static_cast<size_t>(width);
  size_t runs = cells * sizeof(vopa_mpv_cell_run);
  size_t colors = 4 * cells * sizeof(uint32_t);
  auto *block = static_cast<uint8_t *>(vopa_mpv_alloc(runs + colors + 3 * cells + 1 + copy_bytes));
  if (block == nullptr)
    return false;
  // Runs and colours first: they need their alignment.
  work->block = block;
  work->runs = reinterpret_cast<vopa_mpv_cell_run *>(block);
  work->colors = reinterpret_cast<uint32_t *>(block + runs);
  work->glyphs = block + runs + colors;
  work->text = reinterpret_cast<char *>(work->glyphs + cells);
  work->shown = work->text + cells;
  work->copies = work->glyphs + 3 * cells + 1;
  return true;
}

// Copies the string VALUE into OUT if it holds exactly LEN bytes.
bool vopa_mpv_copy_bytes(emacs_env *env, emacs_value value, uint8_t *out, ptrdiff_t len) {
  ptrdiff_t size = 0;
  if (!env->copy_string_contents(env, value, nullptr, &size) || size != len + 1)
    return false;
  return env->copy_string_contents(env, value, reinterpret_cast<char *>(out), &size);
}

// MAP, a string of 256 channel values, into OUT (257 bytes); null for
// another value, which keeps every colour.
const uint8_t *vopa_mpv_read_map(emacs_env *env, emacs_value map, uint8_t *out) {
  return vopa_mpv_truthy(env, map) && vopa_mpv_copy_bytes(env, map, out, 256) ? out : nullptr;
}

// The colours of a row of WIDTH pixels RGB into OUT.  Through a map of few
// levels an edge's blends are sharpened away (see vopa_mpv_cells_sharpen);
// without one, every colour is kept as it is.
void vopa_mpv_cell_row_colors(const vopa_mpv_cell_work *work, const uint8_t *rgb, int32_t width, uint32_t *out) {
  vopa_mpv_cells_colors(rgb, width, work->map, out);
  if (work->map != nullptr)
    vopa_mpv_cells_sharpen(rgb, width, out);
}

// Whether line ROW shows the same cells in both frames; the colours of the
// new one's cells are left in work->colors either way.
bool vopa_mpv_cell_line_same(vopa_mpv_cell_work *work, int32_t width, int32_t row) {
  size_t stride = 3 * static_cast<size_t>(width);
  size_t top = 2 * static_cast<size_t>(row) * stride;
  uint32_t *colors = work->colors;
  vopa_mpv_cell_row_colors(work, work->pixels + top, width, colors);
  vopa_mpv_cell_row_colors(work, work->pixels + top + stride, width, colors + width);
  if (work->old == nullptr)
    return false;
  if (std::memcmp(work->pixels + top, work->old + top, 2 * stride) == 0)
    return true;
  // Pixels that moved within one colour level show the same cells.
  vopa_mpv_cell_row_colors(work, work->old + top, width, colors + 2 * width);
  vopa_mpv_cell_row_colors(work, work->old + top + stride, width, colors + 3 * width);
  return std::memcmp(colors, colors + 2 * width, 2 * static_cast<size_t>(width) * sizeof(uint32_t)) == 0;
}

// The string of line ROW that work->strings gives to draw over, with
// work->text written into it, character by character where it differs;
// nil when there is none of WIDTH ASCII characters.  Writing only what
// changed makes no new string for the caller to keep apart from its old
// one, whose text properties it can keep.
emacs_value vopa_mpv_cell_text_over(emacs_env *env, vopa_mpv_cell_work *work, int32_t width, int32_t row) {
  emacs_value string = vopa_mpv_vector_ref(env, work->strings, row);
  ptrdiff_t size = width + 1;
  // A multibyte string of other characters is longer in UTF-8.
  if (!vopa_mpv_stringp(env, string) || !env->copy_string_contents(env, string, nullptr, &size) ||
      size != width + 1 || !env->copy_string_contents(env, string, work->shown, &size))
    return vopa_mpv_nil(env);
  for (int32_t x = 0; x < width; x++)
    if (work->shown[x] != work->text[x]) {
      vopa_mpv_funcall(env, work->aset, {string, vopa_mpv_make_int(env, x), vopa_mpv_make_int(env, work->text[x])});
      if (env->non_local_exit_check(env) != emacs_funcall_exit_return)
        return vopa_mpv_nil(env);
    }
  return string;
}

// (TEXT . RUNS): the line's characters (a byte a cell, see
// vopa_mpv_cells_text), in the string given for line ROW if there is
// one (see vopa_mpv_cell_text_over), and its runs as a vector of each
// run's first cell and face key, FG << 25 | BG.  With work->paint, a
// string given is painted here and is the line; the runs of a line that
// Lisp paints afresh are recorded.
emacs_value vopa_mpv_cell_line(emacs_env *env, vopa_mpv_cell_work *work, int32_t width, int32_t row) {
  int32_t count = vopa_mpv_cells_lay_out(work->colors, work->colors + width, width, work->glyphs, work->runs);
  vopa_mpv_cells_text(work->glyphs, width, work->text);
  emacs_value text = vopa_mpv_cell_text_over(env, work, width, row);
  if (work->paint != nullptr && vopa_mpv_truthy(env, text)) {
    if (!vopa_mpv_cell_paint_line(env, work->paint, work->face, text, row, work->runs, count))
      return vopa_mpv_nil(env);
    return text;
  }
  if (work->paint != nullptr)
    vopa_mpv_cell_paint_record(work->paint, row, work->runs, count);
  // ASCII: as a unibyte string Emacs copies it once, not twice.
  if (!vopa_mpv_truthy(env, text))
    text = vopa_mpv_make_bytes(env, work->text, static_cast<size_t>(width));
  emacs_value runs = vopa_mpv_call(env, "make-vector", {vopa_mpv_make_int(env, 2 * count), vopa_mpv_nil(env)});
  for (int32_t i = 0; i < count; i++) {
    const vopa_mpv_cell_run &run = work->runs[i];
    env->vec_set(env, runs, 2 * i, vopa_mpv_make_int(env, run.start));
    env->vec_set(env, runs, 2 * i + 1, vopa_mpv_make_int(env, vopa_mpv_cell_face_key(run)));
  }
  return vopa_mpv_cons(env, text, runs);
}

// A vector of ROWS: nil for a line that shows what it showed, or one
// outside FROM to TO - 1, else (TEXT . RUNS), or the string painted (see
// vopa_mpv_cell_line).  Nil when a Lisp call on the way exits non-locally.
emacs_value vopa_mpv_cell_lines(emacs_env *env, vopa_mpv_cell_work *work, int32_t width, int32_t rows, int32_t from,
                                int32_t to) {
  work->aset = vopa_mpv_intern(env, "aset");
  emacs_value lines = vopa_mpv_call(env, "make-vector", {vopa_mpv_make_int(env, rows), vopa_mpv_nil(env)});
  for (int32_t row = from; row < to; row++) {
    if (env->non_local_exit_check(env) != emacs_funcall_exit_return)
      return vopa_mpv_nil(env);
    if (!vopa_mpv_cell_line_same(work, width, row))
      env->vec_set(env, lines, row, vopa_mpv_cell_line(env, work, width, row));
  }
  return env->non_local_exit_check(env) == emacs_funcall_exit_return ? lines : vopa_mpv_nil(env);
}

// STRINGS, PAINT and FACE, the optional arguments from I on, into WORK:
// the module paints only with PAINT and FACE, and records the runs of
// the lines it gives Lisp to paint.
void vopa_mpv_cell_read_paint(emacs_env *env, vopa_mpv_cell_work *work, ptrdiff_t nargs, emacs_value *args,
                              ptrdiff_t i, int32_t width, int32_t rows) {
  work->strings = nargs > i ? args[i] : vopa_mpv_nil(env);
  if (nargs > i + 2 && vopa_mpv_truthy(env, args[i + 2])) {
    work->paint = vopa_mpv_cell_paint_of(env, args[i + 1], width, rows);
    work->face = args[i + 2];
  }
}

// ROWS, optional argument I: (FROM . TO) for lines FROM to TO - 1 of
// ROWS, nil for all of them.  False for another value.
bool vopa_mpv_cell_read_rows(emacs_env *env, ptrdiff_t nargs, emacs_value *args, ptrdiff_t i, int32_t rows,
                             int32_t *from, int32_t *to) {
  *from = 0;
  *to = rows;
  if (!vopa_mpv_has_arg(env, nargs, args, i))
    return true;
  if (!vopa_mpv_consp(env, args[i]))
    return false;
  emacs_value first = vopa_mpv_car(env, args[i]);
  emacs_value last = vopa_mpv_cdr(env, args[i]);
  if (!vopa_mpv_integerp(env, first) || !vopa_mpv_integerp(env, last))
    return false;
  int64_t a = vopa_mpv_read_int64(env, first);
  int64_t b = vopa_mpv_read_int64(env, last);
  if (env->non_local_exit_check(env) != emacs_funcall_exit_return || a < 0 || a >= b || b > rows)
    return false;
  *from = static_cast<int32_t>(a);
  *to = static_cast<int32_t>(b);
  return true;
}

// Makes the player's cells buffer hold at least BYTES; what it held is gone
// when it grows.
bool vopa_mpv_cells_reserve(vopa_mpv *player, uint64_t bytes) {
  if (player->cells_cap >= bytes)
    return true;
  void *block = vopa_mpv_alloc(bytes);
  if (block == nullptr)
    return false;
  vopa_mpv_free(player->cells_buf);
  player->cells_buf = static_cast<uint8_t *>(block);
  player->cells_cap = bytes;
  player->cells_width = 0;
  return true;
}

}  // namespace

// PIXELS OLD WIDTH ROWS MAP &optional STRINGS PAINT FACE: PIXELS is WIDTH x 2 ROWS of
// raw RGB, OLD the frame drawn last or nil (then every line counts as
// changed; so does an OLD of another size), MAP a string of 256 channel
// values or nil, STRINGS a vector of the lines' strings to draw over (see
// vopa_mpv_cell_text_over) or nil.  With PAINT, a record of cell-paint
// for WIDTH x ROWS, and FACE, a function of a face key that gives its
// face, the module paints the strings given (see vopa_mpv_cell_line).
// See vopa_mpv_cell_lines; nil for a PIXELS of another size.
emacs_value f_cell_lines(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) EMACS_NOEXCEPT {
  int32_t width = vopa_mpv_read_int32(env, args[2]);
  int32_t rows = vopa_mpv_read_int32(env, args[3]);
  if (!vopa_mpv_cells_size_ok(width, rows))
    return vopa_mpv_nil(env);
  ptrdiff_t frame_len = 6 * static_cast<ptrdiff_t>(width) * rows;
  vopa_mpv_cell_work work{};
  if (!vopa_mpv_cell_work_alloc(&work, width, 2 * (static_cast<size_t>(frame_len) + 1) + 257))
    return vopa_mpv_nil(env);
  uint8_t *pixels = work.copies;
  uint8_t *old = pixels + frame_len + 1;
  emacs_value result = vopa_mpv_nil(env);
  vopa_mpv_cell_read_paint(env, &work, nargs, args, 5, width, rows);
  if (vopa_mpv_copy_bytes(env, args[0], pixels, frame_len)) {
    work.pixels = pixels;
    if (vopa_mpv_truthy(env, args[1]) && vopa_mpv_copy_bytes(env, args[1], old, frame_len))
      work.old = old;
    work.map = vopa_mpv_read_map(env, args[4], old + frame_len + 1);
    result = vopa_mpv_cell_lines(env, &work, width, rows, 0, rows);
  }
  vopa_mpv_free(work.block);
  return result;
}

namespace {

// Renders PLAYER's current frame at WIDTH x HEIGHT into the second half
// of its cells buffer, packed and spread to ACROSS colours a line (see
// vopa_mpv_cells_spread).  False when nothing was rendered.
bool vopa_mpv_cells_render(vopa_mpv *player, int32_t width, int32_t height, int32_t across) {
  uint64_t frame_len = 3 * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  uint64_t stride = 0;
  if (!vopa_mpv_cells_reserve(player, 2 * frame_len) || !vopa_mpv_render_sw(player, width, height, &stride))
    return false;
  uint8_t *now = player->cells_buf + frame_len;
  vopa_mpv_pack_rgb24(player->frame_buf, stride, width, height, now);
  vopa_mpv_cells_spread(now, width, height, across);
  return true;
}

}  // namespace

// PLAYER WIDTH HEIGHT MAP FULL &optional ACROSS STRINGS PAINT FACE ROWS:
// renders the current frame at WIDTH x HEIGHT (HEIGHT even) and gives its
// lines as cell-lines does, against the frame this function drew last for
// PLAYER, or every line when FULL is non-nil or that frame had another
// size.  With ACROSS, each line shows that many colours across, spread
// over its width (see vopa_mpv_cells_spread): fewer runs for a terminal to
// draw.  STRINGS, PAINT and FACE as for cell-lines.  ROWS (FROM . TO)
// gives only lines FROM to TO - 1 (the others are nil), so that a caller
// can draw a frame in bands: a call from line 0 renders a new frame, and
// one from line FROM > 0 goes on with the frame of the call that gave the
// lines up to FROM, which must be the last call, at the same size.  Nil
// when nothing was rendered, for a band that goes on with no such frame,
// and for a call made from the Lisp that one on PLAYER runs.
emacs_value f_render_cells(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live_sw_idle(env, args[0]);
  if (player == nullptr || player->cells_busy != 0)
    return vopa_mpv_nil(env);
  int32_t width = vopa_mpv_read_int32(env, args[1]);
  int32_t height = vopa_mpv_read_int32(env, args[2]);
  if (height % 2 != 0 || !vopa_mpv_cells_size_ok(width, height / 2))
    return vopa_mpv_nil(env);
  int32_t rows = height / 2;
  int32_t across = vopa_mpv_has_arg(env, nargs, args, 5) ? vopa_mpv_read_int32(env, args[5]) : width;
  int32_t from = 0;
  int32_t to = rows;
  if (across < 1 || across > width || !vopa_mpv_cell_read_rows(env, nargs, args, 9, rows, &from, &to))
    return vopa_mpv_nil(env);
  bool same_size = player->cells_width == width && player->cells_height == height;
  if (from > 0 ? !same_size || player->cells_next_row != from : !vopa_mpv_cells_render(player, width, height, across))
    return vopa_mpv_nil(env);
  uint64_t frame_len = 3 * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  vopa_mpv_cell_work work{};
  if (!vopa_mpv_cell_work_alloc(&work, width, 257))
    return vopa_mpv_nil(env);
  uint8_t *last = player->cells_buf;
  uint8_t *now = last + frame_len;
  work.pixels = now;
  work.old = !vopa_mpv_truthy(env, args[4]) && same_size ? last : nullptr;
  work.map = vopa_mpv_read_map(env, args[3], work.copies);
  vopa_mpv_cell_read_paint(env, &work, nargs, args, 6, width, rows);
  // Lisp code run meanwhile may close the player; its buffers stay until
  // this call ends.
  player->cells_busy = 1;
  emacs_value result = vopa_mpv_cell_lines(env, &work, width, rows, from, to);
  player->cells_busy = 0;
  vopa_mpv_free(work.block);
  player->cells_next_row = 0;
  if (!vopa_mpv_truthy(env, result)) {
    player->cells_width = 0;
    return result;
  }
  // The last frame drawn: these lines of the new one, the others as they were.
  uint64_t line_len = 6 * static_cast<uint64_t>(width);
  std::memcpy(last + from * line_len, now + from * line_len, (to - from) * line_len);
  player->cells_width = width;
  player->cells_height = height;
  player->cells_next_row = to < rows ? to : 0;
  return result;
}

bool vopa_mpv_cells_size_ok(int32_t width, int32_t rows) {
  return width >= 1 && width <= k_max_cells && rows >= 1 && rows <= k_max_cells;
}
