// The placement over a scripted platform: a table of windows and a view that
// logs every operation asked of it.
#include "gpu/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu/gpu_record.h"

namespace {

// Placement is driven here without a window system: a test scripts the windows in this state,
// calls the placement through the fixture, then checks the logged operations, the stored view
// values and the fields of the gpu record. The callbacks below read from and write to the one
// shared instance, so what one placement does to the view is what the next one finds. Tests that
// need a placed view therefore place once first, and only the second call's operations are
// compared. Window choice can also be tested alone, without touching the view.
struct fake_platform {
  std::vector<vopa_mpv_gpu_window_facts> windows;
  bool has_app = true;
  double screen_h = 0;
  bool hidden = true;
  uint64_t superview = 0;
  double x = 0, y = 0, w = 0, h = 0, scale = 0;
  std::vector<std::string> log;  // every operation but the reads
};

// Global because the callbacks are plain functions whose only context is the gpu record, which has
// no link to this state. SetUp replaces it with a fresh value.
fake_platform g_fake;

// The list borrows the vector's storage, so the pointer holds only until the vector is next
// changed; tests edit the windows between calls, not during one.
void fake_list(vopa_mpv_gpu *, vopa_mpv_gpu_window_list *list) {
  list->has_app = g_fake.has_app;
  list->windows = g_fake.windows.data();
  list->count = g_fake.windows.size();
  list->screen_h = g_fake.screen_h;
}
// Nothing to free: the list points into g_fake.windows.
void fake_release(vopa_mpv_gpu *, vopa_mpv_gpu_window_list *) {}
bool fake_is_hidden(vopa_mpv_gpu *) { return g_fake.hidden; }
// Stores the state as well as logging it, so that a later placement can tell that the view is
// already hidden and do nothing.
void fake_set_hidden(vopa_mpv_gpu *, bool hidden) {
  g_fake.hidden = hidden;
  g_fake.log.push_back(hidden ? "hide" : "unhide");
}
uint64_t fake_superview(vopa_mpv_gpu *) { return g_fake.superview; }
// The stored parent is what fake_superview returns next time, which is how a repeated placement
// avoids a second reattach.
void fake_reattach(vopa_mpv_gpu *, uint64_t view) {
  g_fake.superview = view;
  g_fake.log.push_back("reattach " + std::to_string(view));
}
void fake_set_frame(vopa_mpv_gpu *, double x, double y, double w, double h) {
  g_fake.x = x, g_fake.y = y, g_fake.w = w, g_fake.h = h;
  g_fake.log.push_back("frame");
}
void fake_set_scale(vopa_mpv_gpu *, double scale) {
  g_fake.scale = scale;
  g_fake.log.push_back("scale");
}
void fake_begin(vopa_mpv_gpu *) { g_fake.log.push_back("begin"); }
void fake_commit(vopa_mpv_gpu *) { g_fake.log.push_back("commit"); }
void fake_flush(vopa_mpv_gpu *) { g_fake.log.push_back("flush"); }
void fake_display(vopa_mpv_gpu *) { g_fake.log.push_back("display"); }

// Initialised by position, so the entries must stay in the member order of vopa_mpv_gpu_view_ops.
// The last entry is left null.
const vopa_mpv_gpu_view_ops k_fake_ops = {fake_list,      fake_release,   fake_is_hidden, fake_set_hidden,
                                          fake_superview, fake_reattach,  fake_set_frame, fake_set_scale,
                                          fake_begin,     fake_commit,    fake_flush,     fake_display,
                                          nullptr};

// Whole logs are compared with these lists, so the order counts too: changes lie between begin and
// commit, and display comes after the commit. k_apply is for a view already in the right content
// view, k_attach for one that must first move into window 1's.
const std::vector<std::string> k_apply = {"begin", "frame", "scale", "unhide", "commit", "display"};
const std::vector<std::string> k_attach = {"begin",  "reattach 101", "frame", "scale",
                                           "unhide", "commit",       "display"};

// A visible top-level window with a flipped 800x600 content view, its top
// edge at 100 points and its left edge at 50 on a 1000-point-high screen.
vopa_mpv_gpu_window_facts window(uint64_t id) {
  // Zeroed first: unless a test sets them, the window is not key, has no parent, is not
  // miniaturized and has no title.
  vopa_mpv_gpu_window_facts w{};
  w.window = id;
  // Offset from the window id so that a mix-up of the two ids shows: window 1 has view 101, window
  // 2 has view 102.
  w.content_view = id + 100;
  w.visible = true;
  w.origin_x = 50;
  // The origin is the bottom edge, measured upwards: 300 here. Converted to top-down it is 1000 -
  // 300 - 600 = 100, the frame_y of request().
  w.origin_y = 1000 - 100 - 600;
  w.height = 600;
  w.content_w = 800;
  w.content_h = 600;
  w.flipped = true;
  w.scale = 1;
  return w;
}

// Asks for a frame that matches window() exactly, so an unmodified window loses nothing on
// geometry. The rectangle is relative to that frame and fits inside the 800x600 content view.
vopa_mpv_gpu_place_request request() {
  vopa_mpv_gpu_place_request r{};
  r.show = true;
  r.frame_x = 50, r.frame_y = 100, r.frame_w = 800, r.frame_h = 600;
  r.rect_x = 10, r.rect_y = 20, r.rect_w = 300, r.rect_h = 200;
  return r;
}

class Placement : public ::testing::Test {
 protected:
  // Resets g_fake but not the gpu record. Tests that call it again for each table row start with a
  // hidden, unattached view while the record keeps the previous row's values; a new test gets a
  // new record.
  void SetUp() override {
    g_fake = fake_platform{};
    g_fake.screen_h = 1000;
    // The view and the layer only have to be non-null here; the fake callbacks ignore the record,
    // so a dummy int serves for both.
    gpu.view = reinterpret_cast<vopa_mpv_gpu_host *>(&view_storage);
    gpu.layer = &view_storage;
  }
  // Clears the log first, so an assertion sees the operations of the latest call alone.
  bool place(const vopa_mpv_gpu_place_request &req) {
    g_fake.log.clear();
    return vopa_mpv_gpu_place(&gpu, &k_fake_ops, &req);
  }
  // Returns an index into g_fake.windows, not a window id.
  ptrdiff_t choose(const vopa_mpv_gpu_place_request &req) {
    vopa_mpv_gpu_window_list list{};
    fake_list(&gpu, &list);
    return vopa_mpv_gpu_choose_window(&list, &req);
  }
  int view_storage = 0;
  vopa_mpv_gpu gpu{};
};

TEST_F(Placement, PlacesInTheWindowAndStoresTheGeometry) {
  g_fake.windows = {window(1)};
  EXPECT_TRUE(place(request()));
  EXPECT_EQ(g_fake.log, k_attach);
  EXPECT_EQ(gpu.shown.load(), 1);
  EXPECT_EQ(gpu.redraw_wanted.load(), 1);
  EXPECT_EQ(gpu.host_window, 1u);
  EXPECT_TRUE(gpu.has_geometry);
  EXPECT_EQ(g_fake.superview, 101u);
  EXPECT_FALSE(g_fake.hidden);
  EXPECT_EQ((std::vector<double>{g_fake.x, g_fake.y, g_fake.w, g_fake.h, g_fake.scale}),
            (std::vector<double>{10, 20, 300, 200, 1}));
  EXPECT_EQ((std::vector<double>{gpu.last_x, gpu.last_y, gpu.last_w, gpu.last_h, gpu.last_scale}),
            (std::vector<double>{10, 20, 300, 200, 1}));
}

TEST_F(Placement, AnIdenticalCallDoesNothing) {
  g_fake.windows = {window(1)};
  ASSERT_TRUE(place(request()));
  EXPECT_TRUE(place(request()));
  EXPECT_TRUE(g_fake.log.empty());
}

// A difference of exactly 0.25 is ignored and 0.26 is applied. The third row changes two sides by
// 0.25 at once: each value is compared by itself, not their sum.
TEST_F(Placement, MovesBeyondATolerance) {
  struct row {
    double dx, dy, dw, dh;
    bool applied;
  } rows[] = {{0.25, 0, 0, 0, false}, {0, -0.25, 0, 0, false}, {0, 0, 0.25, 0.25, false},
              {0.26, 0, 0, 0, true},  {0, 0.26, 0, 0, true},   {0, 0, -0.26, 0, true},
              {0, 0, 0, 0.26, true}};
  for (const row &r : rows) {
    // Each row starts from a fresh placement, so its difference is measured from request() and not
    // from the row before.
    SetUp();
    g_fake.windows = {window(1)};
    ASSERT_TRUE(place(request()));
    vopa_mpv_gpu_place_request moved = request();
    moved.rect_x += r.dx, moved.rect_y += r.dy, moved.rect_w += r.dw, moved.rect_h += r.dh;
    EXPECT_TRUE(place(moved));
    EXPECT_EQ(g_fake.log, r.applied ? k_apply : std::vector<std::string>{}) << r.dx << r.dy << r.dw << r.dh;
  }
}

TEST_F(Placement, AChangedScaleIsApplied) {
  g_fake.windows = {window(1)};
  ASSERT_TRUE(place(request()));
  // A difference of 0.005 is within the tolerance for scales, so the view keeps scale 1.
  g_fake.windows[0].scale = 1.005;
  EXPECT_TRUE(place(request()));
  EXPECT_TRUE(g_fake.log.empty());
  g_fake.windows[0].scale = 2;
  EXPECT_TRUE(place(request()));
  EXPECT_EQ(g_fake.log, k_apply);
  EXPECT_EQ(g_fake.scale, 2);
  g_fake.windows[0].scale = 0;  // unknown counts as 1
  EXPECT_TRUE(place(request()));
  EXPECT_EQ(g_fake.scale, 1);
}

TEST_F(Placement, ConvertsIntoFlippedAndUnflippedContentViews) {
  g_fake.windows = {window(1)};
  // Made different from the window's height of 600 to show which one the conversion uses:
  // unflipped, y is 800 - 20 - 200 = 580, where 600 would give 380.
  g_fake.windows[0].content_h = 800;
  g_fake.windows[0].flipped = false;
  ASSERT_TRUE(place(request()));
  EXPECT_EQ((std::vector<double>{g_fake.x, g_fake.y, g_fake.w, g_fake.h}), (std::vector<double>{10, 580, 300, 200}));
  EXPECT_EQ(gpu.last_y, 580);
  g_fake.windows[0].flipped = true;
  ASSERT_TRUE(place(request()));
  EXPECT_EQ((std::vector<double>{g_fake.x, g_fake.y, g_fake.w, g_fake.h}), (std::vector<double>{10, 20, 300, 200}));
}

// A side shorter than one point hides the view just as show = false does. The NAN rows matter
// because a comparison with NAN is false, so a plain "less than 1" test would let them through.
TEST_F(Placement, HidesWhenAskedAndKeepsWindowAndGeometry) {
  struct row {
    double w, h;
    bool show;
  } rows[] = {{0.5, 200, true}, {300, 0.5, true}, {300, NAN, true}, {NAN, 200, true}, {0, 0, true}, {300, 200, false}};
  for (const row &r : rows) {
    SetUp();
    g_fake.windows = {window(1)};
    ASSERT_TRUE(place(request()));
    vopa_mpv_gpu_place_request hide = request();
    hide.rect_w = r.w, hide.rect_h = r.h, hide.show = r.show;
    EXPECT_TRUE(place(hide));
    EXPECT_EQ(g_fake.log, (std::vector<std::string>{"begin", "hide", "commit", "flush"}));
    EXPECT_EQ(gpu.shown.load(), 0);
    EXPECT_TRUE(gpu.has_geometry);
    EXPECT_EQ(gpu.host_window, 1u);
    EXPECT_EQ(g_fake.superview, 101u);
    EXPECT_TRUE(place(hide));  // already hidden: nothing to do
    EXPECT_TRUE(g_fake.log.empty());
    // The same geometry as before shows it again, in full.
    EXPECT_TRUE(place(request()));
    // No reattach: hiding left the view in content view 101.
    EXPECT_EQ(g_fake.log, k_apply);
    EXPECT_EQ(gpu.shown.load(), 1);
  }
}

TEST_F(Placement, TheViewIsCutToTheContentView) {
  // The content view is 800x600 (flipped); a view beyond it would need a
  // drawing surface of the size asked for, 10^9 points a side included.
  struct row {
    double x, y, w, h;
    // The expected rectangle after the cut. In the second row, x runs from -50 to 250, which
    // leaves 0 to 250, and y from -40 to 160, which leaves 0 to 160.
    double cx, cy, cw, ch;
  } rows[] = {{10, 20, 300, 200, 10, 20, 300, 200},     {-50, -40, 300, 200, 0, 0, 250, 160},
              {700, 500, 300, 200, 700, 500, 100, 100}, {-100, -100, 1e9, 1e9, 0, 0, 800, 600},
              {0, 0, INFINITY, 200, 0, 0, 800, 200},    {799.5, 10, 300, 200, 799.5, 10, 0.5, 200}};
  for (const row &r : rows) {
    SetUp();
    g_fake.windows = {window(1)};
    vopa_mpv_gpu_place_request req = request();
    req.rect_x = r.x, req.rect_y = r.y, req.rect_w = r.w, req.rect_h = r.h;
    // The one-point minimum applies after the cut: the last row asks for 300 points of width, but
    // only 0.5 remain, so it stays hidden.
    bool shows = r.cw >= 1 && r.ch >= 1;
    EXPECT_TRUE(place(req));
    EXPECT_EQ(gpu.shown.load(), shows ? 1 : 0) << r.x << " " << r.y << " " << r.w << " " << r.h;
    if (shows) {
      EXPECT_EQ((std::vector<double>{g_fake.x, g_fake.y, g_fake.w, g_fake.h}),
                (std::vector<double>{r.cx, r.cy, r.cw, r.ch}))
          << r.x << " " << r.y << " " << r.w << " " << r.h;
    }
  }
}

TEST_F(Placement, AViewWhollyOutsideTheContentViewIsHidden) {
  struct row {
    double x, y;
  } rows[] = {{800, 10}, {10, 600}, {-300, 10}, {10, -200}, {1e300, 1e300}, {NAN, 10}, {10, -INFINITY}};
  for (const row &r : rows) {
    SetUp();
    g_fake.windows = {window(1)};
    // Shown first, since hiding an already hidden view would log nothing.
    ASSERT_TRUE(place(request()));
    vopa_mpv_gpu_place_request req = request();
    req.rect_x = r.x, req.rect_y = r.y;
    EXPECT_TRUE(place(req));
    EXPECT_EQ(g_fake.log, (std::vector<std::string>{"begin", "hide", "commit", "flush"})) << r.x << " " << r.y;
    EXPECT_EQ(gpu.shown.load(), 0);
  }
}

TEST_F(Placement, NoWindowHidesWithoutFlushAndFails) {
  struct row {
    bool has_app;
    size_t windows;
  } rows[] = {{false, 1}, {true, 0}};
  for (const row &r : rows) {
    SetUp();
    g_fake.windows = {window(1)};
    ASSERT_TRUE(place(request()));
    g_fake.has_app = r.has_app;
    // The first row keeps its window, so there the missing application alone causes the failure.
    g_fake.windows.resize(r.windows);
    EXPECT_FALSE(place(request()));
    EXPECT_EQ(g_fake.log, (std::vector<std::string>{"begin", "hide", "commit"}));
    EXPECT_EQ(gpu.shown.load(), 0);
  }
}

TEST_F(Placement, ADestroyedOrIncompleteRecordIsLeftAlone) {
  g_fake.windows = {window(1)};
  gpu.destroyed.store(1);
  EXPECT_FALSE(place(request()));
  // Cleared again so that the next failure is due to the missing layer alone.
  gpu.destroyed.store(0);
  gpu.layer = nullptr;
  EXPECT_FALSE(place(request()));
  EXPECT_TRUE(g_fake.log.empty());
  vopa_mpv_gpu_place_request req = request();
  // Called directly because place() always passes the fixture's record.
  EXPECT_FALSE(vopa_mpv_gpu_place(nullptr, &k_fake_ops, &req));
}

// A later window must score strictly higher to replace an earlier one; being key is enough to
// break the tie.
TEST_F(Placement, EqualScoresKeepTheEarlierWindowUnlessTheLaterIsKey) {
  g_fake.windows = {window(1), window(2)};
  EXPECT_EQ(choose(request()), 0);
  g_fake.windows[1].key = true;
  EXPECT_EQ(choose(request()), 1);
  g_fake.windows[0].key = true;  // both key: equal again
  EXPECT_EQ(choose(request()), 0);
}

// A matching title is worth 1000 points of distance. Differences in position count once and in
// width twice, and are added up: the last row comes to 998, so the title still wins.
TEST_F(Placement, ScoresGeometryAndTitle) {
  vopa_mpv_gpu_window_facts titled = window(2);
  titled.title = "other";
  vopa_mpv_gpu_place_request req = request();
  req.title = "other";
  struct row {
    double off_x, off_y, off_w;  // the titled window's differences
    ptrdiff_t chosen;
  } rows[] = {
      {999, 0, 0, 1},     // 999 points away: the title still wins
      {0, 1000, 0, 0},    // 1000 points: equal, the earlier one stays
      {0, 0, 499.5, 1},   // width counts twice: 999
      {0, 0, 500.5, 0},   // 1001
      {400, 300, 149, 1}, // 400 + 300 + 298
  };
  for (const row &r : rows) {
    g_fake.windows = {window(1), titled};
    g_fake.windows[1].origin_x += r.off_x;
    // Subtracted because origins are measured upwards: a lower origin moves the top edge down the
    // screen.
    g_fake.windows[1].origin_y -= r.off_y;
    g_fake.windows[1].content_w += r.off_w;
    EXPECT_EQ(choose(req), r.chosen) << r.off_x << " " << r.off_y << " " << r.off_w;
  }
  // A title that is not valid UTF-8 compares with nothing.
  g_fake.windows = {window(1), titled};
  g_fake.windows[1].title = req.title = "\xff";
  // One point off, so without credit for the title this window loses narrowly; if the invalid
  // titles counted as equal it would win by 999.
  g_fake.windows[1].origin_x += 1;
  EXPECT_EQ(choose(req), 0);
  // Two empty titles earn no credit either, so the one-point difference still decides.
  req.title = "";
  g_fake.windows[1].title = "";
  EXPECT_EQ(choose(req), 0);
}

TEST_F(Placement, SkipsWindowsThatCannotHostThePicture) {
  struct row {
    const char *what;
    void (*spoil)(vopa_mpv_gpu_window_facts *);
    bool candidate;
  } rows[] = {
      {"15 wide", [](vopa_mpv_gpu_window_facts *w) { w->content_w = 15; }, false},
      {"15 high", [](vopa_mpv_gpu_window_facts *w) { w->content_h = 15; }, false},
      {"16 wide", [](vopa_mpv_gpu_window_facts *w) { w->content_w = 16; }, true},
      {"hidden", [](vopa_mpv_gpu_window_facts *w) { w->visible = false; }, false},
      {"miniaturized",
       [](vopa_mpv_gpu_window_facts *w) {
         // A miniaturized window is not visible, yet it still counts as a candidate.
         w->visible = false;
         w->miniaturized = true;
       },
       true},
      {"no content view", [](vopa_mpv_gpu_window_facts *w) { w->content_view = 0; }, false},
      {"child", [](vopa_mpv_gpu_window_facts *w) { w->has_parent = true; }, false},
  };
  for (const row &r : rows) {
    // The spoilt window matches the geometry; the other one is far off.
    vopa_mpv_gpu_window_facts far = window(1);
    // It loses to window 2 by 4950 points, so it is chosen only when the spoilt window has been
    // ruled out.
    far.origin_x = 5000;
    g_fake.windows = {far, window(2)};
    r.spoil(&g_fake.windows[1]);
    EXPECT_EQ(choose(request()), r.candidate ? 1 : 0) << r.what;
  }
}

TEST_F(Placement, FallsBackToTheKeyOrFirstWindowForTopLevelsOnly) {
  vopa_mpv_gpu_window_facts narrow = window(1);
  // Below the 16-point minimum, so neither window is a regular candidate and the fallback has to
  // decide: the key window first, otherwise the first in the list.
  narrow.content_w = 15;
  vopa_mpv_gpu_window_facts narrow_key = window(2);
  narrow_key.content_w = 15;
  narrow_key.key = true;
  g_fake.windows = {narrow, narrow_key};
  EXPECT_TRUE(place(request()));
  EXPECT_EQ(gpu.host_window, 2u);
  g_fake.windows[1].key = false;
  EXPECT_TRUE(place(request()));
  EXPECT_EQ(gpu.host_window, 1u);
  EXPECT_EQ(g_fake.log, k_attach);
  // CHILD: only child windows count, and there is no fallback.
  vopa_mpv_gpu_place_request child = request();
  child.child_window = true;
  // Both windows are top-level, so the view that was showing is hidden and the call fails.
  EXPECT_FALSE(place(child));
  EXPECT_EQ(g_fake.log, (std::vector<std::string>{"begin", "hide", "commit"}));
  EXPECT_EQ(gpu.shown.load(), 0);
  vopa_mpv_gpu_window_facts popup = window(3);
  popup.has_parent = true;
  g_fake.windows.push_back(popup);
  EXPECT_TRUE(place(child));
  EXPECT_EQ(gpu.host_window, 3u);
  EXPECT_EQ(g_fake.superview, 103u);
}

// The window is no candidate, but the fallback still picks it; without a content view there is
// nowhere to attach.
TEST_F(Placement, AFallbackWindowWithoutContentViewFails) {
  g_fake.windows = {window(1)};
  g_fake.windows[0].content_view = 0;
  EXPECT_FALSE(place(request()));
  EXPECT_EQ(gpu.shown.load(), 0);
  EXPECT_TRUE(g_fake.log.empty());  // it was hidden already
}

TEST_F(Placement, WithoutAScreenTheTopEdgeIsTheOriginY) {
  vopa_mpv_gpu_window_facts low = window(1);
  // With a screen height of 1000 this window's top edge is 1000 - 100 - 600 = 300, 200 points off,
  // and the other one matches. Without a screen the origins are taken as they are: 100 matches and
  // 300 is off.
  low.origin_y = 100;  // top-down already
  vopa_mpv_gpu_window_facts high = window(2);
  g_fake.windows = {high, low};
  EXPECT_EQ(choose(request()), 0);
  g_fake.screen_h = 0;
  EXPECT_EQ(choose(request()), 1);
}

TEST_F(Placement, AnotherWindowOrAMovedViewIsReattached) {
  g_fake.windows = {window(1), window(2)};
  ASSERT_TRUE(place(request()));
  vopa_mpv_gpu_place_request other = request();
  // Moves the match to window 2. The rectangle within the frame is unchanged, so the new host
  // alone causes the full sequence.
  other.frame_x = 5000;
  g_fake.windows[1].origin_x = 5000;
  EXPECT_TRUE(place(other));
  EXPECT_EQ(g_fake.log, (std::vector<std::string>{"begin", "reattach 102", "frame", "scale", "unhide", "commit",
                                                  "display"}));
  // Host window and geometry still match the record, so only the view's actual parent reveals that
  // it must be attached again.
  g_fake.superview = 0;  // the view lost its parent
  EXPECT_TRUE(place(other));
  EXPECT_EQ(g_fake.log[1], "reattach 102");
}

TEST_F(Placement, TheWindowIdChangesNothing) {
  g_fake.windows = {window(1), window(2)};
  vopa_mpv_gpu_place_request req = request();
  // Names the second window, but the two still tie and the earlier one is kept.
  req.window_id = 2;
  EXPECT_EQ(choose(req), 0);
}

}  // namespace
