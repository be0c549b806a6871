// Faces painted by the module onto the strings of half-block lines that
// Lisp keeps from picture to picture.  A record, held by Lisp as a user
// pointer, keeps the runs each line's string shows, so that a line drawn
// again only touches the runs that moved, with no vector of runs made for
// Lisp to keep and collect.
#pragma once
#include <emacs-module.h>

#include <cstdint>

#include "render/cells.h"

struct vopa_mpv_cell_paint {
  int32_t width;
  int32_t rows;
  int32_t *counts;  // runs each line's string shows; -1 when not known
  vopa_mpv_cell_run *runs;  // WIDTH a line
};

// What painting one call's lines needs: the Lisp symbols it calls, each
// cell position as a Lisp integer, and the faces FACE_FN gave so far by
// key (each call from the module into Emacs costs; a picture's runs share
// their faces).  All in BLOCK; valid for the call that made it.
constexpr uint32_t VOPA_MPV_CELL_FACE_SLOTS = 1024;
struct vopa_mpv_cell_painter {
  emacs_value face_fn;
  emacs_value put;
  emacs_value set;
  emacs_value face;
  emacs_value nil;
  emacs_value *ints;   // 0 to the width
  int64_t *keys;       // VOPA_MPV_CELL_FACE_SLOTS, a key + 1, or 0 when free
  emacs_value *faces;  // the face of each key
  void *block;
};

// False when no memory is left.
bool vopa_mpv_cell_painter_init(emacs_env *env, vopa_mpv_cell_painter *p, emacs_value face_fn, int32_t width);
void vopa_mpv_cell_painter_free(vopa_mpv_cell_painter *p);

// The record of user pointer VALUE when it is one for ROWS lines of WIDTH
// cells, else null (no error pending).
vopa_mpv_cell_paint *vopa_mpv_cell_paint_of(emacs_env *env, emacs_value value, int32_t width, int32_t rows);

// Records that line ROW's string shows COUNT runs RUNS.
void vopa_mpv_cell_paint_record(vopa_mpv_cell_paint *paint, int32_t row, const vopa_mpv_cell_run *runs,
                                int32_t count);

// Puts the faces of COUNT runs RUNS onto STRING, line ROW, against what
// PAINT records it shows, with PAINTER.  False when a
// Lisp call exits non-locally; the line is not known then.
bool vopa_mpv_cell_paint_line(emacs_env *env, vopa_mpv_cell_paint *paint, vopa_mpv_cell_painter *painter,
                              emacs_value string, int32_t row, const vopa_mpv_cell_run *runs, int32_t count);

// The face key of RUN: FG << 25 | BG.
int64_t vopa_mpv_cell_face_key(const vopa_mpv_cell_run &run);
