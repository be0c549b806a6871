// vopa-video-mpv--native-cell-lines: the half-block lines of a frame of raw
// RGB that differ from the last frame's, each with its runs of one face.
#include <cstring>

#include "module/alloc.h"
#include "module/handlers.h"
#include "module/lisp.h"
#include "render/cells.h"

namespace {

// Widest line: render-raw's largest side.
constexpr int32_t k_max_cells = 2048;

// What one call works in, in one block: the copied strings (each with room
// for the NUL that copy_string_contents adds) and one line's arrays.
struct vopa_mpv_cell_work {
  uint8_t *pixels;
  uint8_t *old;
  uint8_t map[257];
  bool has_map;
  uint32_t *colors;  // new upper, new lower, old upper, old lower
  uint8_t *glyphs;
  vopa_mpv_cell_run *runs;
  char *text;
  void *block;
};

// Copies the string VALUE into OUT if it holds exactly LEN bytes.
bool vopa_mpv_copy_bytes(emacs_env *env, emacs_value value, uint8_t *out, ptrdiff_t len) {
  ptrdiff_t size = 0;
  if (!env->copy_string_contents(env, value, nullptr, &size) || size != len + 1)
    return false;
  return env->copy_string_contents(env, value, reinterpret_cast<char *>(out), &size);
}

bool vopa_mpv_cell_work_alloc(vopa_mpv_cell_work *work, int32_t width, ptrdiff_t frame_len) {
  size_t frame = static_cast<size_t>(frame_len) + 1;
  size_t cells = static_cast<size_t>(width);
  size_t size = 2 * frame + 4 * cells * sizeof(uint32_t) + cells * sizeof(vopa_mpv_cell_run) + cells +
                3 * cells + 16;
  auto *block = static_cast<uint8_t *>(vopa_mpv_alloc(size));
  if (block == nullptr)
    return false;
  work->block = block;
  // Runs and colours first: they need their alignment.
  work->runs = reinterpret_cast<vopa_mpv_cell_run *>(block);
  work->colors = reinterpret_cast<uint32_t *>(block + cells * sizeof(vopa_mpv_cell_run));
  uint8_t *rest = block + cells * sizeof(vopa_mpv_cell_run) + 4 * cells * sizeof(uint32_t);
  work->pixels = rest;
  work->old = rest + frame;
  work->glyphs = rest + 2 * frame;
  work->text = reinterpret_cast<char *>(rest + 2 * frame + cells);
  return true;
}

// Whether line ROW of the new frame shows the same cells as the old frame;
// the colours of the new one's cells are left in work->colors either way.
bool vopa_mpv_cell_line_same(vopa_mpv_cell_work *work, int32_t width, int32_t row, bool has_old) {
  size_t stride = 3 * static_cast<size_t>(width);
  size_t top = 2 * static_cast<size_t>(row) * stride;
  const uint8_t *map = work->has_map ? work->map : nullptr;
  uint32_t *colors = work->colors;
  vopa_mpv_cells_colors(work->pixels + top, width, map, colors);
  vopa_mpv_cells_colors(work->pixels + top + stride, width, map, colors + width);
  if (!has_old)
    return false;
  if (std::memcmp(work->pixels + top, work->old + top, 2 * stride) == 0)
    return true;
  // Pixels that moved within one colour level show the same cells.
  vopa_mpv_cells_colors(work->old + top, width, map, colors + 2 * width);
  vopa_mpv_cells_colors(work->old + top + stride, width, map, colors + 3 * width);
  return std::memcmp(colors, colors + 2 * width, 2 * static_cast<size_t>(width) * sizeof(uint32_t)) == 0;
}

// (TEXT . RUNS): the line's characters, and its runs as a vector of each
// run's first cell and face key, FG << 25 | BG.
emacs_value vopa_mpv_cell_line(emacs_env *env, vopa_mpv_cell_work *work, int32_t width) {
  int32_t count = vopa_mpv_cells_lay_out(work->colors, work->colors + width, width, work->glyphs, work->runs);
  int32_t len = vopa_mpv_cells_utf8(work->glyphs, width, work->text);
  emacs_value text = env->make_string(env, work->text, len);
  emacs_value runs = vopa_mpv_call(env, "make-vector", {vopa_mpv_make_int(env, 2 * count), vopa_mpv_nil(env)});
  for (int32_t i = 0; i < count; i++) {
    const vopa_mpv_cell_run &run = work->runs[i];
    env->vec_set(env, runs, 2 * i, vopa_mpv_make_int(env, run.start));
    env->vec_set(env, runs, 2 * i + 1, vopa_mpv_make_int(env, static_cast<int64_t>(run.fg) << 25 | run.bg));
  }
  return vopa_mpv_cons(env, text, runs);
}

emacs_value vopa_mpv_cell_lines(emacs_env *env, vopa_mpv_cell_work *work, int32_t width, int32_t rows,
                                bool has_old) {
  emacs_value lines = vopa_mpv_call(env, "make-vector", {vopa_mpv_make_int(env, rows), vopa_mpv_nil(env)});
  for (int32_t row = 0; row < rows; row++) {
    if (vopa_mpv_cell_line_same(work, width, row, has_old))
      continue;
    env->vec_set(env, lines, row, vopa_mpv_cell_line(env, work, width));
    if (env->non_local_exit_check(env) != emacs_funcall_exit_return)
      return vopa_mpv_nil(env);
  }
  return lines;
}

}  // namespace

// PIXELS OLD WIDTH ROWS MAP: PIXELS is WIDTH x 2 ROWS of raw RGB, OLD the
// frame drawn last or nil (then every line counts as changed), MAP a string
// of 256 channel values or nil.  A vector of ROWS: nil for a line that shows
// what it showed, else (TEXT . RUNS).  Nil for a PIXELS of another size.
emacs_value f_cell_lines(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  int32_t width = vopa_mpv_read_int32(env, args[2]);
  int32_t rows = vopa_mpv_read_int32(env, args[3]);
  if (width < 1 || width > k_max_cells || rows < 1 || rows > k_max_cells)
    return vopa_mpv_nil(env);
  ptrdiff_t frame_len = 6 * static_cast<ptrdiff_t>(width) * rows;
  vopa_mpv_cell_work work{};
  if (!vopa_mpv_cell_work_alloc(&work, width, frame_len))
    return vopa_mpv_nil(env);
  emacs_value result = vopa_mpv_nil(env);
  if (vopa_mpv_copy_bytes(env, args[0], work.pixels, frame_len)) {
    bool has_old = vopa_mpv_truthy(env, args[1]) && vopa_mpv_copy_bytes(env, args[1], work.old, frame_len);
    work.has_map = vopa_mpv_truthy(env, args[4]) && vopa_mpv_copy_bytes(env, args[4], work.map, 256);
    result = vopa_mpv_cell_lines(env, &work, width, rows, has_old);
  }
  vopa_mpv_free(work.block);
  return result;
}
