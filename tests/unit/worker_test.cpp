// The background worker's pure decisions: ring slot choice and pacing.
#include "render/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

struct slot_case {
  int next, shown, prev_shown, ready;
  int expected;
};

TEST(WorkerSlot, SkipsEveryProtectedSlot) {
  const slot_case cases[] = {
      {0, -1, -1, -1, 0},   // fresh ring: nothing protected
      {5, -1, -1, -1, 5},
      {0, -1, -1, 0, 1},    // the newest file is never overwritten
      {1, 2, 1, 3, 4},      // prev shown 1, shown 2, ready 3 excluded in a row
      {1, 1, 2, 3, 4},      // whichever field holds which slot
      {11, -1, -1, 11, 0},  // wraps past 11
      {10, 11, 10, -1, 0},
      {10, 11, 0, 10, 1},   // three in a row across the wrap
      {11, 0, 1, 11, 2},
      {4, 9, 8, 7, 4},      // exclusions elsewhere do not matter
      {3, 3, 3, 3, 4},      // one slot named three times
  };
  for (const slot_case &c : cases) {
    EXPECT_EQ(vopa_mpv_choose_slot(c.next, c.shown, c.prev_shown, c.ready), c.expected)
        << "next " << c.next << " shown " << c.shown << " prev " << c.prev_shown << " ready "
        << c.ready;
  }
}

TEST(WorkerSlot, NeverPicksAProtectedSlot) {
  for (int next = 0; next < VOPA_MPV_RING_SLOTS; next++)
    for (int a = -1; a < VOPA_MPV_RING_SLOTS; a++)
      for (int b = -1; b < VOPA_MPV_RING_SLOTS; b++)
        for (int c = -1; c < VOPA_MPV_RING_SLOTS; c++) {
          int slot = vopa_mpv_choose_slot(next, a, b, c);
          ASSERT_GE(slot, 0);
          ASSERT_LT(slot, VOPA_MPV_RING_SLOTS);
          ASSERT_NE(slot, a);
          ASSERT_NE(slot, b);
          ASSERT_NE(slot, c);
          // The first free slot from NEXT on, no further.
          for (int s = next; s != slot; s = (s + 1) % VOPA_MPV_RING_SLOTS)
            ASSERT_TRUE(s == a || s == b || s == c);
        }
}

constexpr int64_t ms = 1000000;

struct pace_case {
  const char *what;
  int32_t dirty, resized;
  int64_t period, last, now;
  vopa_mpv_pace_action action;
  int64_t wait;
};

TEST(WorkerPace, Decisions) {
  const int64_t t = 5000 * ms;  // some monotonic time
  const pace_case cases[] = {
      {"nothing to do", 0, 0, 250 * ms, t, t, VOPA_MPV_PACE_IDLE, 0},
      {"nothing to do, unpaced", 0, 0, 0, 0, t, VOPA_MPV_PACE_IDLE, 0},
      {"unpaced frame", 1, 0, 0, t, t, VOPA_MPV_PACE_RENDER, 0},
      {"first frame is never paced", 1, 0, 250 * ms, 0, t, VOPA_MPV_PACE_RENDER, 0},
      {"resize is never paced", 0, 1, 250 * ms, t, t, VOPA_MPV_PACE_RENDER, 0},
      {"resize beats a pending frame's wait", 1, 1, 250 * ms, t, t + 1, VOPA_MPV_PACE_RENDER, 0},
      {"frame right after a render waits", 1, 0, 250 * ms, t, t + 10 * ms, VOPA_MPV_PACE_WAIT,
       100 * ms},
      {"waits are capped at 100 ms", 1, 0, 1000 * ms, t, t, VOPA_MPV_PACE_WAIT, 100 * ms},
      {"the rest of the period", 1, 0, 250 * ms, t, t + 200 * ms, VOPA_MPV_PACE_WAIT, 50 * ms},
      {"just over the slack still waits", 1, 0, 250 * ms, t, t + 249 * ms - 1, VOPA_MPV_PACE_WAIT,
       1 * ms + 1},
      {"1 ms left is not worth a wait", 1, 0, 250 * ms, t, t + 249 * ms, VOPA_MPV_PACE_RENDER, 0},
      {"period over", 1, 0, 250 * ms, t, t + 250 * ms, VOPA_MPV_PACE_RENDER, 0},
      {"long overdue", 1, 0, 250 * ms, t, t + 9000 * ms, VOPA_MPV_PACE_RENDER, 0},
      {"120 fps", 1, 0, 1000000000 / 120, t, t + 2 * ms, VOPA_MPV_PACE_WAIT,
       1000000000 / 120 - 2 * ms},
  };
  for (const pace_case &c : cases) {
    vopa_mpv_pace pace = vopa_mpv_pace_decide(c.dirty, c.resized, c.period, c.last, c.now);
    EXPECT_EQ(pace.action, c.action) << c.what;
    EXPECT_EQ(pace.wait_ns, c.wait) << c.what;
  }
}

// A frame announced every 1/60 s with FPS 4: stepping the decision through
// time as the worker would, renders start no closer than the period.
TEST(WorkerPace, AnnouncementsDoNotShortenThePeriod) {
  const int64_t period = 1000000000 / 4;
  const int64_t frame = 1000000000 / 60;
  int64_t now = 1000 * ms;
  int64_t last = 0;
  int64_t next_frame = now;
  int32_t dirty = 0;
  int renders = 0;
  int64_t closest = INT64_MAX;
  const int64_t end = now + 2000 * ms;
  while (now < end) {
    if (now >= next_frame) {
      dirty = 1;
      next_frame += frame;
    }
    vopa_mpv_pace pace = vopa_mpv_pace_decide(dirty, 0, period, last, now);
    if (pace.action == VOPA_MPV_PACE_RENDER) {
      if (last != 0 && now - last < closest)
        closest = now - last;
      last = now;
      dirty = 0;
      renders++;
      now += 2 * ms;  // the render itself
    } else if (pace.action == VOPA_MPV_PACE_WAIT) {
      // The wait ends at its deadline or at the next announcement.
      now = std::min(now + pace.wait_ns, next_frame);
    } else {
      now = next_frame;
    }
  }
  EXPECT_GE(closest, period - VOPA_MPV_PACE_SLACK_NS);
  EXPECT_GE(renders, 8);
  EXPECT_LE(renders, 9);
}

TEST(WorkerPace, DeadlineCarriesIntoSeconds) {
  struct {
    timespec now;
    int64_t wait;
    timespec expected;
  } cases[] = {
      {{10, 0}, 100 * ms, {10, 100000000}},
      {{10, 950000000}, 100 * ms, {11, 50000000}},
      {{10, 900000000}, 100 * ms, {11, 0}},
      {{10, 999999999}, 1, {11, 0}},
      {{10, 5}, 2500 * ms, {12, 500000005}},
  };
  for (const auto &c : cases) {
    timespec d = vopa_mpv_deadline_after(c.now, c.wait);
    EXPECT_EQ(d.tv_sec, c.expected.tv_sec);
    EXPECT_EQ(d.tv_nsec, c.expected.tv_nsec);
  }
}

}  // namespace
