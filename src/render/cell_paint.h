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

// The record of user pointer VALUE when it is one for ROWS lines of WIDTH
// cells, else null (no error pending).
vopa_mpv_cell_paint *vopa_mpv_cell_paint_of(emacs_env *env, emacs_value value, int32_t width, int32_t rows);

// Records that line ROW's string shows COUNT runs RUNS.
void vopa_mpv_cell_paint_record(vopa_mpv_cell_paint *paint, int32_t row, const vopa_mpv_cell_run *runs,
                                int32_t count);

// Puts the faces of COUNT runs RUNS onto STRING, line ROW, against what
// PAINT records it shows; FACE gives a face for a face key.  False when a
// Lisp call exits non-locally; the line is not known then.
bool vopa_mpv_cell_paint_line(emacs_env *env, vopa_mpv_cell_paint *paint, emacs_value face, emacs_value string,
                              int32_t row, const vopa_mpv_cell_run *runs, int32_t count);

// The face key of RUN: FG << 25 | BG.
int64_t vopa_mpv_cell_face_key(const vopa_mpv_cell_run &run);
