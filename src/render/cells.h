// Half-block cells for terminals: each character cell shows two pixels of
// the picture, one above the other, as a space, ▀, ▄ or █ in a foreground
// and a background colour.  A terminal's redisplay pays for each change of
// face along a line, so a line is laid out in as few runs of one face as
// its pixels allow: the character of each cell is chosen so that runs go on.
#pragma once
#include <cstdint>

// A colour that a run's face leaves unset: the run needs only its other one.
constexpr uint32_t VOPA_MPV_CELL_UNSET = 1u << 24;

enum vopa_mpv_glyph : uint8_t {
  VOPA_MPV_GLYPH_SPACE,  // both pixels in the background colour
  VOPA_MPV_GLYPH_UPPER,  // ▀: upper pixel foreground, lower background
  VOPA_MPV_GLYPH_LOWER,  // ▄: lower pixel foreground, upper background
  VOPA_MPV_GLYPH_FULL,   // █: both pixels in the foreground colour
};

// Cells START up to the next run's start (or the line's end) share a face:
// foreground FG and background BG, 24-bit colours or VOPA_MPV_CELL_UNSET.
struct vopa_mpv_cell_run {
  int32_t start;
  uint32_t fg;
  uint32_t bg;
};

// Channel values of 24-bit colours from rgb24 bytes: WIDTH pixels of RGB
// into OUT, each channel through MAP (256 entries) unless MAP is null.
void vopa_mpv_cells_colors(const uint8_t *rgb, int32_t width, const uint8_t *map, uint32_t *out);

// Gives each of the WIDTH colours COLORS that lies between its two
// neighbours', channel by channel, and is neither of them, the colour of
// the neighbour nearer to its pixel in RGB (WIDTH rgb24 pixels), from left
// to right, the left one when both are as near.  Such a colour is an edge's
// blend, made by scaling the picture down: through a palette of few levels
// it is a colour of its own, and a run of one face more for the terminal
// (a third of the test pattern's runs).  A colour between two like it,
// as in dithering, stays; so does a ramp whose levels are two cells wide
// or more.
void vopa_mpv_cells_sharpen(const uint8_t *rgb, int32_t width, uint32_t *colors);

// Makes each of HEIGHT rows of WIDTH rgb24 pixels in RGB show ACROSS
// colours (1 <= ACROSS <= WIDTH): the columns in groups of about WIDTH /
// ACROSS, each group the rounded mean of its pixels.  A line of such groups
// has at most ACROSS runs: a terminal redraws it at that cost, at the full
// width.
void vopa_mpv_cells_spread(uint8_t *rgb, int32_t width, int32_t height, int32_t across);

// Whether WIDTH cells by ROWS lines is a size the cell functions take.
bool vopa_mpv_cells_size_ok(int32_t width, int32_t rows);

// Lays out a line of WIDTH (>= 1) cells whose upper pixels have the colours
// TOP and lower ones BOTTOM: GLYPHS gets a glyph per cell and RUNS (room
// for WIDTH) the runs, fewest possible, in order.  Returns how many runs.
int32_t vopa_mpv_cells_lay_out(const uint32_t *top, const uint32_t *bottom, int32_t width,
                               uint8_t *glyphs, vopa_mpv_cell_run *runs);

// The text of WIDTH glyphs into OUT (WIDTH bytes): a space, or the
// control character ^A, ^B or ^C for ▀, ▄ and █, which a display table
// shows as those.  One byte a cell: a line's string costs a collection a
// fifth of what the three-byte characters did.
void vopa_mpv_cells_text(const uint8_t *glyphs, int32_t width, char *out);
