#include "render/cells.h"

#include <cstddef>

namespace {

struct vopa_mpv_face {
  uint32_t fg;
  uint32_t bg;
};

// The faces a run can still take, none covering another.  There are two at
// most: a cell of two colours allows only its two faces, and a run of
// same-coloured cells in one colour (c, unset) and (unset, c), in two
// colours c and d (c, d) and (d, c); no face shows three colours.
constexpr int32_t k_max_faces = 2;

struct vopa_mpv_face_set {
  vopa_mpv_face faces[k_max_faces];
  int32_t count;
};

bool vopa_mpv_color_fits(uint32_t have, uint32_t want) {
  return have == VOPA_MPV_CELL_UNSET || want == VOPA_MPV_CELL_UNSET || have == want;
}

// Whether A accepts everything B does: each colour unset or the same.
bool vopa_mpv_face_covers(vopa_mpv_face a, vopa_mpv_face b) {
  return (a.fg == VOPA_MPV_CELL_UNSET || a.fg == b.fg) && (a.bg == VOPA_MPV_CELL_UNSET || a.bg == b.bg);
}

// The two faces that can show a cell.  Same-coloured cells need one colour:
// a space in the background one (first: no character for the font to draw),
// or █ in the foreground one.
void vopa_mpv_cell_faces(uint32_t top, uint32_t bottom, vopa_mpv_face out[2]) {
  if (top == bottom) {
    out[0] = {VOPA_MPV_CELL_UNSET, top};
    out[1] = {top, VOPA_MPV_CELL_UNSET};
  } else {
    out[0] = {top, bottom};
    out[1] = {bottom, top};
  }
}

void vopa_mpv_face_set_add(vopa_mpv_face_set *set, vopa_mpv_face face) {
  for (int32_t i = 0; i < set->count; i++)
    if (vopa_mpv_face_covers(set->faces[i], face))
      return;
  int32_t kept = 0;
  for (int32_t i = 0; i < set->count; i++)
    if (!vopa_mpv_face_covers(face, set->faces[i]))
      set->faces[kept++] = set->faces[i];
  set->count = kept;
  if (set->count < k_max_faces)
    set->faces[set->count++] = face;
}

// The faces of SET that also show the cell of OPTIONS, narrowed to it.
vopa_mpv_face_set vopa_mpv_face_set_narrow(const vopa_mpv_face_set *set, const vopa_mpv_face options[2]) {
  vopa_mpv_face_set next{};
  for (int32_t i = 0; i < set->count; i++) {
    vopa_mpv_face have = set->faces[i];
    for (int32_t o = 0; o < 2; o++) {
      vopa_mpv_face want = options[o];
      if (vopa_mpv_color_fits(have.fg, want.fg) && vopa_mpv_color_fits(have.bg, want.bg))
        vopa_mpv_face_set_add(&next, {have.fg == VOPA_MPV_CELL_UNSET ? want.fg : have.fg,
                                      have.bg == VOPA_MPV_CELL_UNSET ? want.bg : have.bg});
    }
  }
  return next;
}

// The face a finished run takes: one with a colour unset if there is one,
// which is one colour less for the terminal to be sent; else, of two, the
// one whose foreground is the lesser colour, so that two colours make one
// face whichever of them is above: fewer faces for redisplay to make.
vopa_mpv_face vopa_mpv_face_set_pick(const vopa_mpv_face_set *set) {
  for (int32_t i = 0; i < set->count; i++)
    if (set->faces[i].fg == VOPA_MPV_CELL_UNSET || set->faces[i].bg == VOPA_MPV_CELL_UNSET)
      return set->faces[i];
  return set->count == 2 && set->faces[1].fg < set->faces[0].fg ? set->faces[1] : set->faces[0];
}

uint8_t vopa_mpv_cell_glyph(uint32_t top, uint32_t bottom, vopa_mpv_face face) {
  if (top == bottom)
    return face.bg == top ? VOPA_MPV_GLYPH_SPACE : VOPA_MPV_GLYPH_FULL;
  return face.fg == top ? VOPA_MPV_GLYPH_UPPER : VOPA_MPV_GLYPH_LOWER;
}

void vopa_mpv_close_run(const uint32_t *top, const uint32_t *bottom, int32_t start, int32_t end,
                        const vopa_mpv_face_set *set, uint8_t *glyphs, vopa_mpv_cell_run *run) {
  vopa_mpv_face face = vopa_mpv_face_set_pick(set);
  *run = {start, face.fg, face.bg};
  for (int32_t x = start; x < end; x++)
    glyphs[x] = vopa_mpv_cell_glyph(top[x], bottom[x], face);
}

}  // namespace

void vopa_mpv_cells_colors(const uint8_t *rgb, int32_t width, const uint8_t *map, uint32_t *out) {
  for (int32_t x = 0; x < width; x++) {
    const uint8_t *p = rgb + 3 * x;
    uint32_t r = map ? map[p[0]] : p[0];
    uint32_t g = map ? map[p[1]] : p[1];
    uint32_t b = map ? map[p[2]] : p[2];
    out[x] = r << 16 | g << 8 | b;
  }
}

namespace {

uint32_t vopa_mpv_channel(uint32_t color, int32_t shift) { return color >> shift & 0xFF; }

bool vopa_mpv_color_between(uint32_t color, uint32_t a, uint32_t b) {
  for (int32_t shift = 0; shift <= 16; shift += 8) {
    uint32_t c = vopa_mpv_channel(color, shift), x = vopa_mpv_channel(a, shift), y = vopa_mpv_channel(b, shift);
    if (c < (x < y ? x : y) || c > (x < y ? y : x))
      return false;
  }
  return true;
}

// The largest difference of a channel between PIXEL, rgb24, and COLOR.
uint32_t vopa_mpv_color_distance(const uint8_t *pixel, uint32_t color) {
  uint32_t most = 0;
  for (int32_t c = 0; c < 3; c++) {
    uint32_t have = pixel[c], want = vopa_mpv_channel(color, 16 - 8 * c);
    uint32_t d = have > want ? have - want : want - have;
    most = d > most ? d : most;
  }
  return most;
}

}  // namespace

// The left neighbour is the colour already given; the right one is still
// the pixel's own, so a blend two cells wide goes to both sides.
void vopa_mpv_cells_sharpen(const uint8_t *rgb, int32_t width, uint32_t *colors) {
  for (int32_t x = 1; x + 1 < width; x++) {
    uint32_t left = colors[x - 1], right = colors[x + 1], color = colors[x];
    if (left == right || color == left || color == right || !vopa_mpv_color_between(color, left, right))
      continue;
    const uint8_t *pixel = rgb + 3 * x;
    colors[x] = vopa_mpv_color_distance(pixel, left) <= vopa_mpv_color_distance(pixel, right) ? left : right;
  }
}

namespace {

// Gives columns FIRST up to LAST of ROW their rounded mean colour.
void vopa_mpv_spread_group(uint8_t *row, int32_t first, int32_t last) {
  uint32_t sum[3] = {0, 0, 0};
  for (int32_t x = first; x < last; x++)
    for (int32_t c = 0; c < 3; c++)
      sum[c] += row[3 * x + c];
  uint32_t n = static_cast<uint32_t>(last - first);
  uint8_t mean[3];
  for (int32_t c = 0; c < 3; c++)
    mean[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
  for (int32_t x = first; x < last; x++)
    for (int32_t c = 0; c < 3; c++)
      row[3 * x + c] = mean[c];
}

}  // namespace

void vopa_mpv_cells_spread(uint8_t *rgb, int32_t width, int32_t height, int32_t across) {
  if (across >= width)
    return;
  size_t stride = 3 * static_cast<size_t>(width);
  for (int32_t y = 0; y < height; y++) {
    uint8_t *row = rgb + static_cast<size_t>(y) * stride;
    for (int64_t g = 0; g < across; g++)
      vopa_mpv_spread_group(row, static_cast<int32_t>(g * width / across),
                            static_cast<int32_t>((g + 1) * width / across));
  }
}

// A run goes on while some face shows every cell so far; keeping every such
// face, rather than the first one found, is what makes the count the fewest:
// a run that breaks later never costs more than one broken now.
int32_t vopa_mpv_cells_lay_out(const uint32_t *top, const uint32_t *bottom, int32_t width,
                               uint8_t *glyphs, vopa_mpv_cell_run *runs) {
  int32_t count = 0;
  int32_t start = 0;
  vopa_mpv_face_set set{};
  for (int32_t x = 0; x < width; x++) {
    vopa_mpv_face options[2];
    vopa_mpv_cell_faces(top[x], bottom[x], options);
    vopa_mpv_face_set next = vopa_mpv_face_set_narrow(&set, options);
    if (next.count == 0) {
      if (x > 0)
        vopa_mpv_close_run(top, bottom, start, x, &set, glyphs, &runs[count++]);
      start = x;
      vopa_mpv_face_set_add(&next, options[0]);
      vopa_mpv_face_set_add(&next, options[1]);
    }
    set = next;
  }
  vopa_mpv_close_run(top, bottom, start, width, &set, glyphs, &runs[count++]);
  return count;
}

void vopa_mpv_cells_text(const uint8_t *glyphs, int32_t width, char *out) {
  static const char k_text[] = {' ', '\x01', '\x02', '\x03'};
  for (int32_t x = 0; x < width; x++)
    out[x] = k_text[glyphs[x]];
}
