// The overlay's logic over the scripted platform: reference protocol,
// update task, draw, grab, creation's unwinding and destroy's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_record.h"
#include "gpu_fake.h"
#include "module/alloc.h"

namespace {

class GpuLogic : public ::testing::Test {
 protected:
  void TearDown() override {
    gpu_fake_settle();
    vopa_mpv_gpu_platform_set(nullptr);
    vopa_mpv_gpu_view_ops_set(nullptr);
  }
};

// Everything the platform and libmpv handed out is given back.
void expect_nothing_held(void) {
  EXPECT_EQ(g_fake.configs, 0);
  EXPECT_EQ(g_fake.contexts, 0);
  EXPECT_EQ(g_fake.views, 0);
  EXPECT_EQ(g_fake.layers, 0);
  EXPECT_EQ(g_fake.render_contexts, 0);
  EXPECT_EQ(g_fake.targets, 0);
  EXPECT_FALSE(g_fake.display);
}

// libmpv announcing a frame, from a thread of its own.
void announce(vopa_mpv_gpu *) { g_fake.callback(g_fake.callback_ctx); }

void shown_with_size(vopa_mpv_gpu *gpu) {
  gpu->shown.store(1);
  g_fake.script.width = 320;
  g_fake.script.height = 240;
}

TEST_F(GpuLogic, CreationUnwindsEveryFailure) {
  struct creation_case {
    const char *what;
    gpu_fake_script script;
    bool fail_record_alloc;
    bool made;
  };
  gpu_fake_script ok;
  gpu_fake_script no_primary = ok, no_config = ok, no_context = ok, no_render = ok, no_view = ok, no_layer = ok;
  no_primary.primary_config = false;
  no_config.primary_config = no_config.fallback_config = false;
  no_context.context = false;
  no_render.create_rc = -1;
  no_view.view = false;
  no_layer.layer = false;
  const creation_case cases[] = {
      {"all there", ok, false, true},
      {"fallback config", no_primary, false, true},
      {"no config", no_config, false, false},
      {"no context", no_context, false, false},
      {"record not allocated", ok, true, false},
      {"render context refused", no_render, false, false},
      {"no view", no_view, false, false},
      {"view without its layer", no_layer, false, false},
  };
  for (const creation_case &c : cases) {
    SCOPED_TRACE(c.what);
    gpu_fake_reset(c.script);
    int records = vopa_mpv_gpu_record_count();
    if (c.fail_record_alloc) {
#ifdef VOPA_TEST_HOOKS
      vopa_mpv_alloc_fail_after(1);
#else
      continue;  // only the test builds can make an allocation fail
#endif
    }
    vopa_mpv_gpu *gpu = gpu_fake_create();
#ifdef VOPA_TEST_HOOKS
    vopa_mpv_alloc_fail_after(0);
#endif
    EXPECT_EQ(gpu != nullptr, c.made);
    if (gpu == nullptr) {
      expect_nothing_held();
      EXPECT_EQ(vopa_mpv_gpu_record_count(), records);
      EXPECT_EQ(g_fake.callback, nullptr);
      continue;
    }
    EXPECT_EQ(gpu->refs.load(), 1);
    EXPECT_EQ(gpu->shown.load(), 0);
    EXPECT_FALSE(gpu->has_geometry);
    // The callback comes last, once everything it may reach exists.
    EXPECT_EQ(g_fake.calls.back(), "set callback");
    EXPECT_EQ(gpu_fake_index("choose fallback") >= 0, !c.script.primary_config);
    vopa_mpv_gpu_destroy(gpu);
    expect_nothing_held();
    EXPECT_EQ(vopa_mpv_gpu_record_count(), records);
  }
}

TEST_F(GpuLogic, ReferencesReachThreeAtMostAndTheLastOneFrees) {
  gpu_fake_reset();
  int records = vopa_mpv_gpu_record_count();
  vopa_mpv_gpu *gpu = gpu_fake_create();
  ASSERT_NE(gpu, nullptr);
  std::vector<int> seen;
  int updates = 0;
  // While the first task runs, more notifications queue exactly one more.
  g_fake.script.during_update = [&] {
    seen.push_back(gpu->refs.load());
    if (updates++ == 0) {
      for (int i = 0; i < 5; i++)
        announce(gpu);
      seen.push_back(gpu->refs.load());
    }
  };
  gpu_fake_on_task_thread([&] {
    for (int i = 0; i < 5; i++)
      announce(gpu);
    seen.push_back(gpu->refs.load());
  });
  gpu_fake_settle();
  EXPECT_EQ(seen, (std::vector<int>{2, 2, 3, 2}));
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(gpu->refs.load(), 1);

  // A task queued before destroy and run after it: no libmpv or GL work,
  // and it frees the record, being the last holder.
  gpu_fake_on_task_thread([&] {
    announce(gpu);
    vopa_mpv_gpu_destroy(gpu);
    EXPECT_EQ(vopa_mpv_gpu_record_count(), records + 1);
    g_fake.calls.clear();
  });
  gpu_fake_settle();
  EXPECT_TRUE(g_fake.calls.empty());
  EXPECT_EQ(vopa_mpv_gpu_record_count(), records);
  expect_nothing_held();
}

TEST_F(GpuLogic, UpdateTaskDrawsSkipsOrDropsTheWish) {
  struct update_case {
    const char *what;
    bool shown;
    bool frame;
    bool redraw;
    bool draws;
    bool skips;
  };
  const update_case cases[] = {
      {"shown, new frame", true, true, false, true, false},
      {"shown, redraw wished", true, false, true, true, false},
      {"shown, nothing new", true, false, false, false, false},
      {"hidden, new frame", false, true, false, false, true},
      {"hidden, redraw wished: dropped", false, false, true, false, false},
      {"hidden, nothing new", false, false, false, false, false},
  };
  for (const update_case &c : cases) {
    SCOPED_TRACE(c.what);
    gpu_fake_script script;
    script.update_flags = c.frame ? MPV_RENDER_UPDATE_FRAME : 0;
    gpu_fake_reset(script);
    vopa_mpv_gpu *gpu = gpu_fake_create();
    ASSERT_NE(gpu, nullptr);
    if (c.shown)
      shown_with_size(gpu);
    gpu->redraw_wanted.store(c.redraw ? 1 : 0);
    g_fake.renders.clear();
    announce(gpu);
    gpu_fake_settle();
    EXPECT_EQ(gpu->redraw_wanted.load(), 0);
    ASSERT_EQ(g_fake.renders.size(), c.draws || c.skips ? 1u : 0u);
    if (c.draws || c.skips) {
      EXPECT_EQ(g_fake.renders[0].skip, c.skips);
      EXPECT_EQ(g_fake.renders[0].block, 0);
      EXPECT_EQ(g_fake.presents, c.draws ? 1 : 0);
      EXPECT_EQ(g_fake.swaps, 1);
    }
    EXPECT_EQ(vopa_mpv_gpu_frame_count(gpu), c.draws || c.skips ? 1u : 0u);
    EXPECT_TRUE(g_fake.lock_held_always);
    vopa_mpv_gpu_destroy(gpu);
  }
}

TEST_F(GpuLogic, DrawRoundsHalvesAwayFromZeroAndGuards) {
  struct draw_case {
    double width, height, scale;
    int render_rc;
    int w, h;  // 0: nothing rendered
    bool counted;
  };
  const draw_case cases[] = {
      {100.5, 50, 1, 0, 101, 50, true},
      {100.4, 50.5, 1, 0, 100, 51, true},
      {100, 50, 0, 0, 100, 50, true},    // scale 0 counts as 1
      {100, 50, -2, 0, 100, 50, true},
      {10.25, 10.75, 2, 0, 21, 22, true},
      {0, 0, 1, 0, 0, 0, false},         // the zero frame draws nothing
      {0.4, 80, 1, 0, 0, 0, false},
      {320, 240, 1, -1, 320, 240, false}, // a failed render counts nothing
  };
  for (const draw_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " @ " << c.scale);
    gpu_fake_script script;
    script.width = c.width;
    script.height = c.height;
    script.scale = c.scale;
    script.render_rc = c.render_rc;
    gpu_fake_reset(script);
    vopa_mpv_gpu *gpu = gpu_fake_create();
    ASSERT_NE(gpu, nullptr);
    gpu->shown.store(1);
    vopa_mpv_gpu_request_redraw(gpu);
    gpu_fake_settle();
    ASSERT_EQ(g_fake.renders.size(), c.w > 0 ? 1u : 0u);
    if (c.w > 0) {
      const gpu_fake_render &r = g_fake.renders[0];
      EXPECT_EQ(r.fbo.w, c.w);
      EXPECT_EQ(r.fbo.h, c.h);
      EXPECT_EQ(r.fbo.fbo, 7);  // the framebuffer bound when the draw began
      EXPECT_EQ(r.fbo.internal_format, 0);
      EXPECT_EQ(r.flip_y, 1);
      EXPECT_EQ(r.block, 0);
    }
    EXPECT_EQ(vopa_mpv_gpu_frame_count(gpu), c.counted ? 1u : 0u);
    EXPECT_EQ(g_fake.swaps, c.counted ? 1 : 0);
    EXPECT_EQ(g_fake.presents, c.counted ? 1 : 0);
    vopa_mpv_gpu_destroy(gpu);
  }
}

TEST_F(GpuLogic, RedrawWhileHiddenOnlyLeavesAWish) {
  gpu_fake_script script;
  script.width = 320;
  script.height = 240;
  gpu_fake_reset(script);
  vopa_mpv_gpu *gpu = gpu_fake_create();
  ASSERT_NE(gpu, nullptr);
  vopa_mpv_gpu_request_redraw(gpu);
  gpu_fake_settle();
  EXPECT_EQ(gpu->redraw_wanted.load(), 1);
  EXPECT_TRUE(g_fake.renders.empty());
  // Requests coalesce: two asks before a display pass give one draw.
  gpu->shown.store(1);
  gpu_fake_on_task_thread([&] {
    vopa_mpv_gpu_request_display(gpu);
    vopa_mpv_gpu_request_display(gpu);
    vopa_mpv_gpu_display_pass(gpu);
    vopa_mpv_gpu_display_pass(gpu);
  });
  EXPECT_EQ(g_fake.renders.size(), 1u);
  // Once destroyed (a queued update task keeps the record), a draw, a
  // redraw, a grab and a second destroy touch nothing.
  gpu_fake_on_task_thread([&] {
    announce(gpu);
    vopa_mpv_gpu_destroy(gpu);
    g_fake.calls.clear();
    uint8_t pixel[4];
    vopa_mpv_gpu_request_redraw(gpu);
    vopa_mpv_gpu_request_display(gpu);
    vopa_mpv_gpu_display_pass(gpu);
    EXPECT_FALSE(vopa_mpv_gpu_grab_rgba(gpu, 1, 1, pixel));
    vopa_mpv_gpu_destroy(gpu);
    EXPECT_TRUE(g_fake.calls.empty());
  });
  gpu_fake_settle();
  EXPECT_TRUE(g_fake.calls.empty());
  expect_nothing_held();
}

TEST_F(GpuLogic, RedrawIsQueuedNotWaitedFor) {
  // Emacs's thread asks for the redraw: it is back before the draw ends.
  // Should it wait for the draw, the draw's wait below ends the deadlock
  // after 10 s, and says so.
  std::mutex m;
  std::condition_variable cv;
  bool returned = false;
  bool caller_waited = false;
  gpu_fake_script script;
  script.width = 320;
  script.height = 240;
  script.during_update = [&] {
    std::unique_lock<std::mutex> lock(m);
    caller_waited = !cv.wait_for(lock, std::chrono::seconds(10), [&] { return returned; });
  };
  gpu_fake_reset(script);
  vopa_mpv_gpu *gpu = gpu_fake_create();
  ASSERT_NE(gpu, nullptr);
  gpu->shown.store(1);
  vopa_mpv_gpu_request_redraw(gpu);
  {
    std::lock_guard<std::mutex> lock(m);
    returned = true;
  }
  cv.notify_all();
  gpu_fake_settle();
  EXPECT_FALSE(caller_waited);
  EXPECT_EQ(g_fake.renders.size(), 1u);
  vopa_mpv_gpu_destroy(gpu);
  gpu_fake_settle();
  expect_nothing_held();
}

// Holds the task thread inside a draw until released, and says when it is
// there.  A release that does not come within 10 s ends the wait and is
// reported: the caller waited for the draw.
struct draw_gate {
  std::mutex m;
  std::condition_variable cv;
  bool drawing = false, released = false, caller_waited = false;

  void hold(void) {
    std::unique_lock<std::mutex> lock(m);
    drawing = true;
    cv.notify_all();
    caller_waited = !cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
  }
  void wait_drawing(void) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return drawing; });
  }
  void release(void) {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
};

// A placement at X Y 320 240 in the fake's one window, or a hide.
bool configure(vopa_mpv_gpu *gpu, double x, double y, bool show = true) {
  return vopa_mpv_gpu_configure(gpu, 0, "emacs", false, show, 0, 0, 800, 600, x, y, 320, 240);
}

std::vector<std::string> placements(void) {
  std::vector<std::string> seen;
  for (const std::string &call : g_fake.calls)
    if (call.rfind("frame ", 0) == 0 || call == "hide" || call == "unhide")
      seen.push_back(call);
  return seen;
}

TEST_F(GpuLogic, PlacementIsQueuedNotWaitedForAndTheLastWordWins) {
  // Requests made while the task thread draws: each call is back before
  // the draw ends, and of those not yet begun only the last is carried out.
  struct queue_case {
    const char *what;
    std::vector<int> requests;  // x of a placement, or -1 for a hide
    std::vector<std::string> applied;
    int32_t shown;
  };
  const queue_case cases[] = {
      {"two placements: the second", {10, 50}, {"frame 50 20 320 240", "unhide"}, 1},
      {"a placement, then a hide: never shown there", {10, -1}, {}, 0},
      {"a hide, then a placement: shown there", {-1, 50}, {"frame 50 20 320 240", "unhide"}, 1},
  };
  for (const queue_case &c : cases) {
    SCOPED_TRACE(c.what);
    draw_gate gate;
    gpu_fake_script script;
    script.during_update = [&] { gate.hold(); };
    gpu_fake_reset(script);
    vopa_mpv_gpu *gpu = gpu_fake_create();
    ASSERT_NE(gpu, nullptr);
    shown_with_size(gpu);
    announce(gpu);
    gate.wait_drawing();
    for (int x : c.requests)
      EXPECT_TRUE(configure(gpu, x < 0 ? 0 : x, 20, x >= 0));
    gate.release();
    gpu_fake_settle();
    EXPECT_FALSE(gate.caller_waited);
    EXPECT_EQ(placements(), c.applied);
    EXPECT_EQ(gpu->shown.load(), c.shown);
    EXPECT_EQ(vopa_mpv_gpu_place_failed(gpu), 0);
    vopa_mpv_gpu_destroy(gpu);
    gpu_fake_settle();
    expect_nothing_held();
  }
}

TEST_F(GpuLogic, WithdrawIsNotWaitedForAndHidesAfterWhatIsQueued) {
  // Withdrawn while the task thread draws and a placement that shows the
  // view is queued: the call is back at once, the view ends out of its
  // window, and the destroy that follows still releases all in its order.
  draw_gate gate;
  gpu_fake_script script;
  script.during_update = [&] { gate.hold(); };
  gpu_fake_reset(script);
  vopa_mpv_gpu *gpu = gpu_fake_create();
  ASSERT_NE(gpu, nullptr);
  shown_with_size(gpu);
  announce(gpu);
  gate.wait_drawing();
  EXPECT_TRUE(configure(gpu, 10, 20));
  vopa_mpv_gpu_withdraw(gpu);
  EXPECT_EQ(gpu->shown.load(), 0);
  gate.release();
  gpu_fake_settle();
  EXPECT_FALSE(gate.caller_waited);
  EXPECT_EQ(gpu->shown.load(), 0);
  const std::vector<std::string> &calls = g_fake.calls;
  auto last = [&calls](const char *call) { return std::find(calls.rbegin(), calls.rend(), call) - calls.rbegin(); };
  // Counted from the end: the removal comes after the placement's unhide.
  EXPECT_LT(last("remove view"), last("unhide"));
  EXPECT_LT(last("view gpu null"), last("unhide"));
  EXPECT_EQ(g_fake.render_contexts, 1);
  g_fake.calls.clear();
  vopa_mpv_gpu_destroy(gpu);
  ASSERT_FALSE(g_fake.calls.empty());
  EXPECT_EQ(g_fake.calls.front(), "clear callback");
  gpu_fake_settle();
  expect_nothing_held();
}

TEST_F(GpuLogic, APlacementWithoutWindowIsReportedAfterwards) {
  gpu_fake_script script;
  script.window = false;
  gpu_fake_reset(script);
  vopa_mpv_gpu *gpu = gpu_fake_create();
  ASSERT_NE(gpu, nullptr);
  // Queued: whether a window exists is not known yet.
  EXPECT_TRUE(configure(gpu, 10, 20));
  gpu_fake_settle();
  EXPECT_EQ(vopa_mpv_gpu_place_failed(gpu), 1);
  EXPECT_EQ(gpu->shown.load(), 0);
  // Hidden as asked, and later placed where a window is: no failure.
  EXPECT_TRUE(configure(gpu, 10, 20, false));
  gpu_fake_settle();
  EXPECT_EQ(vopa_mpv_gpu_place_failed(gpu), 0);
  EXPECT_TRUE(configure(gpu, 10, 20));
  gpu_fake_settle();
  EXPECT_EQ(vopa_mpv_gpu_place_failed(gpu), 1);
  g_fake.script.window = true;
  EXPECT_TRUE(configure(gpu, 10, 20));
  gpu_fake_settle();
  EXPECT_EQ(vopa_mpv_gpu_place_failed(gpu), 0);
  EXPECT_EQ(gpu->shown.load(), 1);
  // What is known on the caller's thread is said at once: destroyed (a
  // queued update task keeps the record), nothing is queued.
  gpu_fake_on_task_thread([&] {
    announce(gpu);
    vopa_mpv_gpu_destroy(gpu);
    g_fake.calls.clear();
    EXPECT_FALSE(configure(gpu, 10, 20));
    EXPECT_EQ(vopa_mpv_gpu_place_failed(gpu), 0);
  });
  EXPECT_FALSE(configure(nullptr, 10, 20));
  EXPECT_EQ(vopa_mpv_gpu_place_failed(nullptr), 0);
  gpu_fake_settle();
  EXPECT_EQ(gpu_fake_index("list windows"), -1);
  expect_nothing_held();
}

TEST_F(GpuLogic, DestroyWithAPlacementQueuedPlacesNothingAndFreesAll) {
  // Queued on the task thread itself, so that destroy comes first.
  struct destroy_case {
    const char *what;
    int placements;
  };
  const destroy_case cases[] = {{"one placement", 1}, {"a placement overtaken by another", 2}};
  for (const destroy_case &c : cases) {
    SCOPED_TRACE(c.what);
    gpu_fake_reset();
    int records = vopa_mpv_gpu_record_count();
    vopa_mpv_gpu *gpu = gpu_fake_create();
    ASSERT_NE(gpu, nullptr);
    gpu_fake_on_task_thread([&] {
      for (int i = 0; i < c.placements; i++)
        EXPECT_TRUE(configure(gpu, 10 + i, 20));
      vopa_mpv_gpu_destroy(gpu);
      // The queued task keeps the record.
      EXPECT_EQ(vopa_mpv_gpu_record_count(), records + 1);
    });
    gpu_fake_settle();
    EXPECT_EQ(gpu_fake_index("list windows"), -1);
    EXPECT_TRUE(placements().empty());
    EXPECT_EQ(vopa_mpv_gpu_record_count(), records);
    expect_nothing_held();
  }
}

TEST_F(GpuLogic, GrabKeepsItsLimitsAndCleansUpOnEveryPath) {
  struct grab_case {
    const char *what;
    int width, height;
    bool make_current, complete;
    int render_rc;
    bool result;
    bool reached_target;
  };
  const grab_case cases[] = {
      {"picture read", 4, 3, true, true, 0, true, true},
      {"zero width", 0, 10, true, true, 0, false, false},
      {"zero height", 10, 0, true, true, 0, false, false},
      {"context not current", 4, 3, false, true, 0, false, false},
      {"framebuffer incomplete", 4, 3, true, false, 0, false, true},
      {"render fails", 4, 3, true, true, -1, false, true},
  };
  for (const grab_case &c : cases) {
    SCOPED_TRACE(c.what);
    gpu_fake_reset();
    vopa_mpv_gpu *gpu = gpu_fake_create();
    ASSERT_NE(gpu, nullptr);
    g_fake.calls.clear();
    g_fake.script.make_current = c.make_current;
    g_fake.script.target_complete = c.complete;
    g_fake.script.render_rc = c.render_rc;
    std::vector<uint8_t> dst(16 * 4, 0xee);
    EXPECT_EQ(vopa_mpv_gpu_grab_rgba(gpu, c.width, c.height, dst.data()), c.result);
    EXPECT_EQ(g_fake.targets, 0);
    EXPECT_EQ(gpu_fake_index("target create") >= 0, c.reached_target);
    EXPECT_EQ(g_fake.reads, c.result ? 1 : 0);
    EXPECT_EQ(g_fake.swaps, 0);
    EXPECT_EQ(vopa_mpv_gpu_frame_count(gpu), 0u);
    EXPECT_TRUE(g_fake.lock_held_always);
    EXPECT_EQ(pthread_mutex_trylock(&gpu->ctx_lock), 0);  // unlocked on every path
    pthread_mutex_unlock(&gpu->ctx_lock);
    if (gpu_fake_index("render") >= 0) {
      const gpu_fake_render &r = g_fake.renders.back();
      EXPECT_EQ(r.fbo.fbo, 12);
      EXPECT_EQ(r.fbo.w, c.width);
      EXPECT_EQ(r.fbo.h, c.height);
      EXPECT_EQ(r.fbo.internal_format, VOPA_MPV_GL_RGBA8);
      EXPECT_EQ(r.flip_y, 0);  // rows come back top to bottom
      EXPECT_EQ(r.block, 0);
    }
    g_fake.script.make_current = true;
    vopa_mpv_gpu_destroy(gpu);
  }
  uint8_t pixel[4];
  EXPECT_FALSE(vopa_mpv_gpu_grab_rgba(nullptr, 1, 1, pixel));
}

TEST_F(GpuLogic, DestroyReleasesInOrderOnce) {
  gpu_fake_reset();
  vopa_mpv_gpu *gpu = gpu_fake_create();
  ASSERT_NE(gpu, nullptr);
  gpu->shown.store(1);
  gpu->host_window = 42;
  g_fake.calls.clear();
  int records = vopa_mpv_gpu_record_count();
  vopa_mpv_gpu_destroy(gpu);
  const std::vector<std::string> order = {
      "clear callback", "make current", "render free", "clear current", "view gpu null", "remove view",
      "release layer",  "release view", "release context", "release config", "release display",
  };
  EXPECT_EQ(g_fake.calls, order);
  EXPECT_TRUE(g_fake.render_freed_with_current);
  EXPECT_TRUE(g_fake.lock_held_always);
  EXPECT_EQ(vopa_mpv_gpu_record_count(), records - 1);
  expect_nothing_held();
  g_fake.calls.clear();
  vopa_mpv_gpu_destroy(nullptr);
  EXPECT_TRUE(g_fake.calls.empty());
}

}  // namespace

namespace {

// The driver's display lives while an overlay does, and no longer.
TEST_F(GpuLogic, TheLastOverlayGivesTheDisplayBack) {
  gpu_fake_reset();
  EXPECT_EQ(vopa_mpv_gpu_platform_available(), 1);
  EXPECT_FALSE(g_fake.display);
  g_fake.calls.clear();
  vopa_mpv_gpu *first = gpu_fake_create();
  vopa_mpv_gpu *second = gpu_fake_create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(vopa_mpv_gpu_platform_available(), 1);
  vopa_mpv_gpu_destroy(first);
  EXPECT_TRUE(g_fake.display);
  EXPECT_EQ(gpu_fake_index("release display"), -1);
  vopa_mpv_gpu_destroy(second);
  EXPECT_EQ(g_fake.calls.back(), "release display");
  expect_nothing_held();
  // And set up again for the next one.
  vopa_mpv_gpu *third = gpu_fake_create();
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(g_fake.display);
  vopa_mpv_gpu_destroy(third);
  expect_nothing_held();
}

TEST_F(GpuLogic, OpenGlNamesFallBackToTheDefaultScope) {
  gpu_fake_reset();  // its resolver finds nothing
  EXPECT_NE(vopa_gl_get_proc_address(nullptr, "malloc"), nullptr);
  EXPECT_EQ(vopa_gl_get_proc_address(nullptr, "vopa_no_such_gl_function"), nullptr);
}

}  // namespace
