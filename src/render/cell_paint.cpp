// vopa-video-mpv--native-cell-paint and the painting of faces it serves
// (see render/cell_paint.h).
#include "render/cell_paint.h"

#include <cstring>

#include "module/alloc.h"
#include "module/handlers.h"
#include "module/lisp.h"
#include "render/cells.h"

namespace {

void vopa_mpv_cell_paint_finalize(void *data) EMACS_NOEXCEPT { vopa_mpv_free(data); }

// The symbols one painting calls, interned once a line.
struct vopa_mpv_cell_painter {
  emacs_env *env;
  emacs_value face_fn;
  emacs_value string;
  emacs_value put;
  emacs_value set;
  emacs_value face;
  emacs_value nil;
};

bool vopa_mpv_cell_paint_ok(emacs_env *env) { return env->non_local_exit_check(env) == emacs_funcall_exit_return; }

// Face of RUN over START..END.
bool vopa_mpv_cell_put_face(vopa_mpv_cell_painter *p, int32_t start, int32_t end, const vopa_mpv_cell_run &run) {
  emacs_env *env = p->env;
  emacs_value face = vopa_mpv_funcall(env, p->face_fn, {vopa_mpv_make_int(env, vopa_mpv_cell_face_key(run))});
  if (!vopa_mpv_cell_paint_ok(env))
    return false;
  vopa_mpv_funcall(env, p->put,
                   {vopa_mpv_make_int(env, start), vopa_mpv_make_int(env, end), p->face, face, p->string});
  return vopa_mpv_cell_paint_ok(env);
}

// No properties over START..END: their intervals join into one, and none
// has a property list to copy into each interval a face then goes over.
bool vopa_mpv_cell_clear(vopa_mpv_cell_painter *p, int32_t start, int32_t end) {
  emacs_env *env = p->env;
  vopa_mpv_funcall(env, p->set, {vopa_mpv_make_int(env, start), vopa_mpv_make_int(env, end), p->nil, p->string});
  return vopa_mpv_cell_paint_ok(env);
}

bool vopa_mpv_cell_same_face(const vopa_mpv_cell_run &a, const vopa_mpv_cell_run &b) {
  return a.fg == b.fg && a.bg == b.bg;
}

}  // namespace

int64_t vopa_mpv_cell_face_key(const vopa_mpv_cell_run &run) { return static_cast<int64_t>(run.fg) << 25 | run.bg; }

vopa_mpv_cell_paint *vopa_mpv_cell_paint_of(emacs_env *env, emacs_value value, int32_t width, int32_t rows) {
  if (!vopa_mpv_user_ptrp(env, value) || vopa_mpv_user_finalizer(env, value) != vopa_mpv_cell_paint_finalize)
    return nullptr;
  auto *paint = static_cast<vopa_mpv_cell_paint *>(vopa_mpv_user_ptr(env, value));
  return paint != nullptr && paint->width == width && paint->rows == rows ? paint : nullptr;
}

void vopa_mpv_cell_paint_record(vopa_mpv_cell_paint *paint, int32_t row, const vopa_mpv_cell_run *runs,
                                int32_t count) {
  std::memcpy(paint->runs + static_cast<size_t>(row) * static_cast<size_t>(paint->width), runs,
              static_cast<size_t>(count) * sizeof(vopa_mpv_cell_run));
  paint->counts[row] = count;
}

// A run whose cells begin and end where one of the old string's runs did
// keeps that interval: only its face is replaced, or nothing when that
// stayed.  Another run's cells first lose their properties.  So the
// string's intervals stay its runs: redisplay pays for each.
bool vopa_mpv_cell_paint_line(emacs_env *env, vopa_mpv_cell_paint *paint, emacs_value face, emacs_value string,
                              int32_t row, const vopa_mpv_cell_run *runs, int32_t count) {
  int32_t width = paint->width;
  const vopa_mpv_cell_run *was = paint->runs + static_cast<size_t>(row) * static_cast<size_t>(width);
  int32_t was_count = paint->counts[row];
  // Until it is painted, the line shows what no record says.
  paint->counts[row] = -1;
  vopa_mpv_cell_painter p{env, face, string, vopa_mpv_intern(env, "put-text-property"),
                          vopa_mpv_intern(env, "set-text-properties"), vopa_mpv_intern(env, "face"),
                          vopa_mpv_nil(env)};
  if (was_count < 0 && !vopa_mpv_cell_clear(&p, 0, width))
    return false;
  int32_t j = 0;
  for (int32_t i = 0; i < count; i++) {
    int32_t start = runs[i].start;
    int32_t end = i + 1 < count ? runs[i + 1].start : width;
    bool ok = true;
    if (was_count < 0) {
      ok = vopa_mpv_cell_put_face(&p, start, end, runs[i]);
    } else {
      // The old run START is in: an interval of the string goes from
      // START to that run's end.
      while (j + 1 < was_count && was[j + 1].start <= start)
        j++;
      int32_t old_end = j + 1 < was_count ? was[j + 1].start : width;
      if (end > old_end)
        ok = vopa_mpv_cell_clear(&p, start, end) && vopa_mpv_cell_put_face(&p, start, end, runs[i]);
      else if (end < old_end || !vopa_mpv_cell_same_face(runs[i], was[j]))
        ok = vopa_mpv_cell_put_face(&p, start, end, runs[i]);
    }
    if (!ok)
      return false;
  }
  vopa_mpv_cell_paint_record(paint, row, runs, count);
  return true;
}

// WIDTH ROWS: a record of the runs that ROWS lines of WIDTH cells show,
// none known yet, for cell-lines and render-cells to paint against.
emacs_value f_cell_paint(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  int32_t width = vopa_mpv_read_int32(env, args[0]);
  int32_t rows = vopa_mpv_read_int32(env, args[1]);
  if (!vopa_mpv_cells_size_ok(width, rows))
    return vopa_mpv_nil(env);
  size_t cells = static_cast<size_t>(width) * static_cast<size_t>(rows);
  size_t head = sizeof(vopa_mpv_cell_paint) + static_cast<size_t>(rows) * sizeof(int32_t);
  head = (head + alignof(vopa_mpv_cell_run) - 1) / alignof(vopa_mpv_cell_run) * alignof(vopa_mpv_cell_run);
  auto *block = static_cast<uint8_t *>(vopa_mpv_alloc(head + cells * sizeof(vopa_mpv_cell_run)));
  if (block == nullptr)
    return vopa_mpv_nil(env);
  auto *paint = reinterpret_cast<vopa_mpv_cell_paint *>(block);
  paint->width = width;
  paint->rows = rows;
  paint->counts = reinterpret_cast<int32_t *>(block + sizeof(vopa_mpv_cell_paint));
  paint->runs = reinterpret_cast<vopa_mpv_cell_run *>(block + head);
  for (int32_t row = 0; row < rows; row++)
    paint->counts[row] = -1;
  emacs_value value = vopa_mpv_make_user_ptr(env, vopa_mpv_cell_paint_finalize, block);
  if (!vopa_mpv_cell_paint_ok(env))
    vopa_mpv_free(block);
  return value;
}
