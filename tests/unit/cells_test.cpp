// Half-block lines: what the glyphs and runs show is the picture, and no
// choice of glyphs gives fewer runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "render/cells.h"

namespace {

struct line_layout {
  std::vector<uint8_t> glyphs;
  std::vector<vopa_mpv_cell_run> runs;
};

line_layout lay_out(const std::vector<uint32_t> &top, const std::vector<uint32_t> &bottom) {
  int32_t width = static_cast<int32_t>(top.size());
  line_layout out{std::vector<uint8_t>(top.size()), std::vector<vopa_mpv_cell_run>(top.size())};
  int32_t count = vopa_mpv_cells_lay_out(top.data(), bottom.data(), width, out.glyphs.data(), out.runs.data());
  out.runs.resize(static_cast<size_t>(count));
  return out;
}

// The colours a terminal draws for cell X: its glyph in its run's face.
// An unset colour is drawn as 0xFFFFFFFF, which no pixel has.
void shown(const line_layout &layout, size_t x, uint32_t *upper, uint32_t *lower) {
  size_t r = 0;
  while (r + 1 < layout.runs.size() && static_cast<size_t>(layout.runs[r + 1].start) <= x)
    r++;
  auto color = [](uint32_t c) { return c == VOPA_MPV_CELL_UNSET ? 0xFFFFFFFFu : c; };
  uint32_t fg = color(layout.runs[r].fg);
  uint32_t bg = color(layout.runs[r].bg);
  switch (layout.glyphs[x]) {
  case VOPA_MPV_GLYPH_SPACE: *upper = bg; *lower = bg; break;
  case VOPA_MPV_GLYPH_UPPER: *upper = fg; *lower = bg; break;
  case VOPA_MPV_GLYPH_LOWER: *upper = bg; *lower = fg; break;
  default: *upper = fg; *lower = fg; break;
  }
}

void expect_shows(const std::vector<uint32_t> &top, const std::vector<uint32_t> &bottom,
                  const line_layout &layout) {
  ASSERT_FALSE(layout.runs.empty());
  EXPECT_EQ(layout.runs[0].start, 0);
  for (size_t r = 1; r < layout.runs.size(); r++)
    EXPECT_LT(layout.runs[r - 1].start, layout.runs[r].start);
  for (size_t x = 0; x < top.size(); x++) {
    uint32_t upper = 0, lower = 0;
    shown(layout, x, &upper, &lower);
    EXPECT_EQ(upper, top[x]) << "cell " << x;
    EXPECT_EQ(lower, bottom[x]) << "cell " << x;
  }
}

// Fewest runs over every choice of glyphs: for a given choice, a run goes on
// while one face fits all of its cells, and going on is never worse.
int32_t fewest_runs(const std::vector<uint32_t> &top, const std::vector<uint32_t> &bottom) {
  size_t width = top.size();
  int32_t best = static_cast<int32_t>(width);
  for (uint32_t choice = 0; choice < (1u << width); choice++) {
    int32_t runs = 0;
    uint32_t fg = 0, bg = 0;
    bool fg_set = false, bg_set = false;
    for (size_t x = 0; x < width; x++) {
      bool flip = (choice >> x) & 1;
      // Same colours: a space needs only the background, █ only the foreground.
      bool need_fg = top[x] != bottom[x] || flip;
      bool need_bg = top[x] != bottom[x] || !flip;
      uint32_t want_fg = flip ? bottom[x] : top[x];
      uint32_t want_bg = flip ? top[x] : bottom[x];
      bool fits = runs > 0 && (!need_fg || !fg_set || fg == want_fg) && (!need_bg || !bg_set || bg == want_bg);
      if (!fits) {
        runs++;
        fg_set = bg_set = false;
      }
      if (need_fg) {
        fg = want_fg;
        fg_set = true;
      }
      if (need_bg) {
        bg = want_bg;
        bg_set = true;
      }
    }
    best = std::min(best, runs);
  }
  return best;
}

TEST(Cells, RunsGoOnThroughFlippedAndSameColouredCells) {
  const uint32_t a = 0xFF0000, b = 0x00FF00;
  struct row {
    std::vector<uint32_t> top, bottom;
    int32_t runs;
  } rows[] = {
      {{a, b, a, b}, {b, a, b, a}, 1},       // ▀▄▀▄
      {{a, a, b, b}, {a, b, b, b}, 1},       // █▀ and two spaces
      {{a, a, a}, {a, a, a}, 1},             // spaces, one colour set
      {{a, b, a}, {a, b, a}, 1},             // █ space █ in one face
      {{a, b, 0x0000FF}, {a, b, 0x0000FF}, 2},
  };
  for (const row &r : rows) {
    line_layout layout = lay_out(r.top, r.bottom);
    EXPECT_EQ(static_cast<int32_t>(layout.runs.size()), r.runs);
    expect_shows(r.top, r.bottom, layout);
  }
  // A run of one colour sets the background only: one colour less to send.
  line_layout plain = lay_out({a, a}, {a, a});
  EXPECT_EQ(plain.runs[0].fg, VOPA_MPV_CELL_UNSET);
  EXPECT_EQ(plain.runs[0].bg, a);
  EXPECT_EQ(plain.glyphs[0], VOPA_MPV_GLYPH_SPACE);
}

// Two colours make one face whichever is above: the lesser one is the
// foreground.  Redisplay then has fewer faces to make.
TEST(Cells, TwoColoursMakeOneFaceWhicheverIsAbove) {
  const uint32_t a = 0x0000FF, b = 0xFF0000;
  for (const auto &cells : {std::pair{a, b}, std::pair{b, a}}) {
    line_layout layout = lay_out({cells.first, cells.first}, {cells.second, cells.second});
    ASSERT_EQ(layout.runs.size(), 1u);
    EXPECT_EQ(layout.runs[0].fg, a);
    EXPECT_EQ(layout.runs[0].bg, b);
    expect_shows({cells.first, cells.first}, {cells.second, cells.second}, layout);
  }
}

TEST(Cells, RandomLinesShowTheirPixelsInTheFewestRuns) {
  std::mt19937 random(7);
  const uint32_t palette[] = {0x000000, 0xFF0000, 0x00FF00};
  for (int trial = 0; trial < 3000; trial++) {
    size_t width = 1 + random() % 10;
    std::vector<uint32_t> top(width), bottom(width);
    for (size_t x = 0; x < width; x++) {
      top[x] = palette[random() % 3];
      bottom[x] = palette[random() % 3];
    }
    line_layout layout = lay_out(top, bottom);
    expect_shows(top, bottom, layout);
    ASSERT_EQ(static_cast<int32_t>(layout.runs.size()), fewest_runs(top, bottom)) << "trial " << trial;
  }
}

TEST(Cells, WideLinesOfManyColoursShowTheirPixels) {
  std::mt19937 random(11);
  std::vector<uint32_t> top(2048), bottom(2048);
  for (size_t x = 0; x < top.size(); x++) {
    top[x] = random() & 0xFFFFFF;
    bottom[x] = x % 5 == 0 ? top[x] : random() & 0xFFFFFF;
  }
  expect_shows(top, bottom, lay_out(top, bottom));
}

TEST(Cells, TextOfEachGlyph) {
  const uint8_t glyphs[] = {VOPA_MPV_GLYPH_SPACE, VOPA_MPV_GLYPH_UPPER, VOPA_MPV_GLYPH_LOWER, VOPA_MPV_GLYPH_FULL};
  char out[4];
  vopa_mpv_cells_text(glyphs, 4, out);
  EXPECT_EQ(std::string(out, 4), " \x01\x02\x03");
}

TEST(Cells, ColoursGoThroughTheMap) {
  const uint8_t rgb[] = {1, 2, 3, 250, 251, 252};
  uint8_t map[256];
  for (int v = 0; v < 256; v++)
    map[v] = static_cast<uint8_t>(v < 128 ? 0 : 255);
  uint32_t out[2];
  vopa_mpv_cells_colors(rgb, 2, map, out);
  EXPECT_EQ(out[0], 0x000000u);
  EXPECT_EQ(out[1], 0xFFFFFFu);
  vopa_mpv_cells_colors(rgb, 2, nullptr, out);
  EXPECT_EQ(out[0], 0x010203u);
  EXPECT_EQ(out[1], 0xFAFBFCu);
}

// Through the package's map of six even levels, a cell whose colour lies
// between its neighbours' takes the nearer one's, and its line has a run
// fewer (over a lower row of white: each upper colour is a face); dithering,
// ramps and other colours stay.
TEST(Cells, EdgeBlendsTakeTheNearerNeighboursColour) {
  uint8_t map[256];
  for (int v = 0; v < 256; v++)
    map[v] = static_cast<uint8_t>((v + 25) / 51 * 51);
  const uint32_t red = 0xFF0000, blue = 0x0000FF;
  struct row {
    std::vector<uint32_t> pixels, colors;
    int32_t runs_before, runs_after;
  } rows[] = {
      {{red, 0x8A0075, blue}, {red, red, blue}, 3, 2},                      // nearer red
      {{red, 0x3300CC, blue}, {red, blue, blue}, 3, 2},                     // nearer blue
      {{red, 0xCC0033, 0x3300CC, blue}, {red, red, blue, blue}, 4, 2},      // two cells wide
      {{red, 0x800080, blue}, {red, red, blue}, 3, 2},                      // as near: the run goes on
      {{0x333333, 0x666666, 0x333333}, {0x333333, 0x666666, 0x333333}, 3, 3},  // dithering
      {{0x000000, 0x000000, 0x333333, 0x333333, 0x666666}, {0x000000, 0x000000, 0x333333, 0x333333, 0x666666}, 3, 3},
      {{red, 0x00FF00, blue}, {red, 0x00FF00, blue}, 3, 3},                 // not between
      {{0x990066, red, blue}, {0x990066, red, blue}, 3, 3},                 // the ends stay
  };
  for (const row &r : rows) {
    size_t width = r.pixels.size();
    std::vector<uint8_t> rgb;
    for (uint32_t p : r.pixels)
      rgb.insert(rgb.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
    std::vector<uint32_t> colors(width), white(width, 0xFFFFFF);
    vopa_mpv_cells_colors(rgb.data(), static_cast<int32_t>(width), map, colors.data());
    EXPECT_EQ(static_cast<int32_t>(lay_out(colors, white).runs.size()), r.runs_before);
    vopa_mpv_cells_sharpen(rgb.data(), static_cast<int32_t>(width), colors.data());
    EXPECT_EQ(colors, r.colors);
    EXPECT_EQ(static_cast<int32_t>(lay_out(colors, white).runs.size()), r.runs_after);
  }
}

}  // namespace
