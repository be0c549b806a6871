// The overlay on a real X server (Xvfb) with Mesa and real libmpv: what the
// X11/EGL platform leaves on the server, run in-process so that the
// sanitizer builds check the platform and the task thread.  Skipped unless
// VOPA_TEST_X11 is set: the CTest entries gui/gpu-x11* set it and start an
// X server of their own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_record.h"
#include "gpu/gpu_show_on_root.h"
#include "gpu/platform.h"
#include "gpu/platform_x11.h"
#include "gpu/x11_api.h"
#include "mpv/api.h"

namespace {

const char k_source[] = "av://lavfi:testsrc=size=320x240:rate=30,format=rgb24";

// A connection of the test's own, standing in for Emacs's.
struct test_display {
  xcb_connection_t *conn = nullptr;
  xcb_screen_t *screen = nullptr;
  int number = 0;
};

test_display open_display(void) {
  test_display d;
  d.conn = g_x11.xcb_connect(nullptr, &d.number);
  xcb_screen_iterator_t it = g_x11.xcb_setup_roots_iterator(g_x11.xcb_get_setup(d.conn));
  for (int i = 0; i < d.number; i++)
    g_x11.xcb_screen_next(&it);
  d.screen = it.data;
  return d;
}

xcb_atom_t atom(const test_display &d, const char *name) {
  xcb_intern_atom_reply_t *reply = g_x11.xcb_intern_atom_reply(
      d.conn, g_x11.xcb_intern_atom(d.conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = reply->atom;
  std::free(reply);
  return a;
}

// A top-level window carrying this process's id, as an Emacs frame does.
xcb_window_t make_frame_window(const test_display &d) {
  xcb_window_t w = g_x11.xcb_generate_id(d.conn);
  g_x11.xcb_create_window(d.conn, XCB_COPY_FROM_PARENT, w, d.screen->root, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, d.screen->root_visual, 0, nullptr);
  uint32_t pid = static_cast<uint32_t>(getpid());
  g_x11.xcb_change_property(d.conn, XCB_PROP_MODE_REPLACE, w, atom(d, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                            &pid);
  // A round trip: the server has made the window before anyone looks.
  std::free(g_x11.xcb_get_input_focus_reply(d.conn, g_x11.xcb_get_input_focus(d.conn), nullptr));
  return w;
}

// Windows on the screen named as the overlay names its own.
int overlay_windows(const test_display &d) {
  xcb_query_tree_reply_t *tree =
      g_x11.xcb_query_tree_reply(d.conn, g_x11.xcb_query_tree(d.conn, d.screen->root), nullptr);
  int count = 0;
  xcb_window_t *children = g_x11.xcb_query_tree_children(tree);
  for (int i = 0; i < g_x11.xcb_query_tree_children_length(tree); i++) {
    xcb_get_property_reply_t *name = g_x11.xcb_get_property_reply(
        d.conn, g_x11.xcb_get_property(d.conn, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr);
    std::string text(static_cast<const char *>(g_x11.xcb_get_property_value(name)),
                     g_x11.xcb_get_property_value_length(name));
    count += text == "vopa-video-mpv overlay";
    std::free(name);
  }
  std::free(tree);
  return count;
}

// The overlay's window (the first one named so), or 0.
xcb_window_t overlay_window(const test_display &d) {
  xcb_query_tree_reply_t *tree =
      g_x11.xcb_query_tree_reply(d.conn, g_x11.xcb_query_tree(d.conn, d.screen->root), nullptr);
  xcb_window_t found = 0;
  xcb_window_t *children = g_x11.xcb_query_tree_children(tree);
  for (int i = 0; i < g_x11.xcb_query_tree_children_length(tree) && found == 0; i++) {
    xcb_get_property_reply_t *name = g_x11.xcb_get_property_reply(
        d.conn, g_x11.xcb_get_property(d.conn, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr);
    std::string text(static_cast<const char *>(g_x11.xcb_get_property_value(name)),
                     g_x11.xcb_get_property_value_length(name));
    if (text == "vopa-video-mpv overlay")
      found = children[i];
    std::free(name);
  }
  std::free(tree);
  return found;
}

// Maps and unmaps a window of the test's own over the rectangle: what lay
// beneath is exposed.
void cover_and_uncover(const test_display &d, int x, int y, int w, int h) {
  xcb_window_t cover = g_x11.xcb_generate_id(d.conn);
  uint32_t values[] = {1};
  g_x11.xcb_create_window(d.conn, XCB_COPY_FROM_PARENT, cover, d.screen->root, static_cast<int16_t>(x),
                          static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, d.screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
  g_x11.xcb_map_window(d.conn, cover);
  std::free(g_x11.xcb_get_input_focus_reply(d.conn, g_x11.xcb_get_input_focus(d.conn), nullptr));
  g_x11.xcb_destroy_window(d.conn, cover);
  std::free(g_x11.xcb_get_input_focus_reply(d.conn, g_x11.xcb_get_input_focus(d.conn), nullptr));
}

// The frame count once it has not moved for half a second.
uint64_t settled_count(vopa_mpv_gpu *gpu) {
  uint64_t last = vopa_mpv_gpu_frame_count(gpu);
  for (int still = 0; still < 50; still++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint64_t now = vopa_mpv_gpu_frame_count(gpu);
    if (now != last)
      still = -1;
    last = now;
  }
  return last;
}

// Threads of this process whose name starts with PREFIX.
int thread_count(const std::string &prefix = "") {
  int count = 0;
  DIR *dir = opendir("/proc/self/task");
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    count += name.compare(0, prefix.size(), prefix) == 0;
  }
  closedir(dir);
  return count;
}

// Resident kB of the file's own pages in this process's read-only mappings
// of files whose path contains NAME; pages written at relocation do not count.
long clean_resident_kb(const char *name) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool counted = false;
  long total = 0;
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    char perms[8] = "";
    long kb = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) == 3)
      counted = std::strchr(perms, 'w') == nullptr && line.find(name) != std::string::npos;
    else if (counted && std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1)
      total += kb;
    else if (counted && std::sscanf(line.c_str(), "Anonymous: %ld kB", &kb) == 1)
      total -= kb;
  }
  return total;
}

// Whether the EGL display on the overlay's connection is initialised:
// EGL hands out one display per connection and screen.
bool overlay_display_initialised(const test_display &d) {
  const EGLAttrib attribs[] = {EGL_PLATFORM_XCB_SCREEN_EXT, d.number, EGL_NONE};
  EGLDisplay egl = g_x11.eglGetPlatformDisplay(EGL_PLATFORM_XCB_EXT, vopa_mpv_x11_connection(), attribs);
  return egl != EGL_NO_DISPLAY && g_x11.eglQueryString(egl, EGL_VENDOR) != nullptr;
}

mpv_handle *make_mpv(bool paused) {
  mpv_handle *mpv = g_mpv.mpv_create();
  const char *const options[][2] = {{"vo", "libmpv"}, {"ao", "null"}, {"hwdec", "auto-safe"},
                                    {"keep-open", "yes"}, {"pause", paused ? "yes" : "no"}};
  for (const auto &option : options)
    g_mpv.mpv_set_option_string(mpv, option[0], option[1]);
  g_mpv.mpv_initialize(mpv);
  return mpv;
}

void play(mpv_handle *mpv, const char *source) {
  const char *cmd[] = {"loadfile", source, nullptr};
  g_mpv.mpv_command(mpv, cmd);
}

bool wait_for_frames(vopa_mpv_gpu *gpu, uint64_t frames) {
  for (int i = 0; i < 1000 && vopa_mpv_gpu_frame_count(gpu) < frames; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return vopa_mpv_gpu_frame_count(gpu) >= frames;
}

class GpuX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VOPA_TEST_X11") == nullptr || std::getenv("DISPLAY") == nullptr)
      GTEST_SKIP() << "needs VOPA_TEST_X11 and an X server of its own";
    vopa_mpv_gpu_platform_set(nullptr);
    ASSERT_TRUE(vopa_mpv_x11_ensure_loaded());
    ASSERT_TRUE(vopa_mpv_ensure_loaded(nullptr));
    // The test's connection, and its window, live as long as the process.
    if (display.conn == nullptr) {
      display = open_display();
      // Without a window of this process the overlay is not offered.
      EXPECT_EQ(vopa_mpv_gpu_platform_available(), 0);
      make_frame_window(display);
    }
    ASSERT_EQ(vopa_mpv_gpu_platform_available(), 1);
  }
  static test_display display;
};

test_display GpuX11::display;

TEST_F(GpuX11, ShowsFramesInItsWindowAndLeavesNothingBehind) {
  mpv_handle *mpv = make_mpv(false);
  vopa_mpv_gpu *gpu = vopa_mpv_gpu_create(mpv, &g_mpv);
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(overlay_windows(display), 1);
  play(mpv, "av://lavfi:testsrc2=size=640x360:rate=30,format=rgb24");
  // Hidden: frames are taken without drawing, and counted.
  EXPECT_TRUE(wait_for_frames(gpu, 3));
  ASSERT_TRUE(vopa_mpv_gpu_show_on_root(gpu, 40, 30, 640, 360));
  uint64_t before = vopa_mpv_gpu_frame_count(gpu);
  EXPECT_TRUE(wait_for_frames(gpu, before + 10));
  const char *shot = std::getenv("VOPA_TEST_SHOT");
  if (shot != nullptr) {
    std::string command = std::string("import -window root '") + shot + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  vopa_mpv_gpu_destroy(gpu);
  g_mpv.mpv_terminate_destroy(mpv);
  EXPECT_EQ(overlay_windows(display), 0);
}

// A new overlay on MPV (paused) with k_source's first frame, or null.
vopa_mpv_gpu *overlay_at_first_frame(mpv_handle *mpv) {
  vopa_mpv_gpu *gpu = vopa_mpv_gpu_create(mpv, &g_mpv);
  if (gpu != nullptr) {
    play(mpv, k_source);
    EXPECT_TRUE(wait_for_frames(gpu, 1));
  }
  return gpu;
}

// A paused overlay's picture of k_source, read back at 320x240.
void expect_pattern_grabbed(vopa_mpv_gpu *gpu) {
  std::vector<uint8_t> rgba(320 * 240 * 4);
  ASSERT_TRUE(vopa_mpv_gpu_grab_rgba(gpu, 320, 240, rgba.data()));
  // testsrc's left bar is black from the top; its colour gradient runs
  // across the lower part (row 195 of 240), bright everywhere.
  const uint8_t *upper = &rgba[(44 * 320 + 5) * 4];
  const uint8_t *gradient = &rgba[(195 * 320 + 5) * 4];
  EXPECT_LT(upper[0] + upper[1] + upper[2], 30);
  EXPECT_GT(gradient[0] + gradient[1] + gradient[2], 200);
}

TEST_F(GpuX11, GrabReadsThePictureTopRowFirst) {
  mpv_handle *mpv = make_mpv(true);
  vopa_mpv_gpu *gpu = overlay_at_first_frame(mpv);
  ASSERT_NE(gpu, nullptr);
  expect_pattern_grabbed(gpu);
  std::vector<uint8_t> big(4096u * 4096u * 4u);
  EXPECT_TRUE(vopa_mpv_gpu_grab_rgba(gpu, 4096, 4096, big.data()));
  vopa_mpv_gpu_destroy(gpu);
  g_mpv.mpv_terminate_destroy(mpv);
}

TEST_F(GpuX11, TakesNoInputAndRedrawsWhatWasExposed) {
  mpv_handle *mpv = make_mpv(true);
  vopa_mpv_gpu *gpu = vopa_mpv_gpu_create(mpv, &g_mpv);
  ASSERT_NE(gpu, nullptr);
  xcb_window_t window = overlay_window(display);
  ASSERT_NE(window, 0u);
  // Clicks and scrolls go to whatever lies beneath: no input region.
  xcb_shape_get_rectangles_reply_t *input = g_x11.xcb_shape_get_rectangles_reply(
      display.conn, g_x11.xcb_shape_get_rectangles(display.conn, window, XCB_SHAPE_SK_INPUT), nullptr);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->rectangles_len, 0u);
  std::free(input);
  play(mpv, k_source);
  ASSERT_TRUE(wait_for_frames(gpu, 1));
  ASSERT_TRUE(vopa_mpv_gpu_show_on_root(gpu, 100, 100, 320, 240));
  // Paused: nothing new comes, but an exposed picture is drawn again.
  uint64_t count = settled_count(gpu);
  cover_and_uncover(display, 150, 150, 100, 100);
  EXPECT_TRUE(wait_for_frames(gpu, count + 1));
  vopa_mpv_gpu_destroy(gpu);
  g_mpv.mpv_terminate_destroy(mpv);
}

TEST_F(GpuX11, CyclesDoNotGrowThreadsWindowsOrRecords) {
  int records = vopa_mpv_gpu_record_count();
  int threads = 0;
  for (int i = 0; i < 50; i++) {
    mpv_handle *mpv = make_mpv(false);
    vopa_mpv_gpu *gpu = vopa_mpv_gpu_create(mpv, &g_mpv);
    ASSERT_NE(gpu, nullptr);
    // Destroy while libmpv is announcing frames: update tasks pending.
    play(mpv, k_source);
    if (i % 2 == 0)
      wait_for_frames(gpu, 1);
    vopa_mpv_gpu_destroy(gpu);
    g_mpv.mpv_terminate_destroy(mpv);
    if (i == 9)
      threads = thread_count();
  }
  // A leak would add a thread a cycle, 40 here; a thread or two of libmpv
  // may still be on its way out.
  EXPECT_LE(thread_count(), threads + 2);
  EXPECT_EQ(overlay_windows(display), 0);
  EXPECT_EQ(vopa_mpv_gpu_record_count(), records);
}

// Mesa's llvmpipe keeps a rasteriser thread a core (and its compiled code)
// for as long as its display is initialised: the last overlay gives it back.
TEST_F(GpuX11, TheLastOverlayLeavesNoDriverThreadsBehind) {
  EXPECT_FALSE(overlay_display_initialised(display));
  EXPECT_EQ(thread_count("llvmpipe-"), 0);
  mpv_handle *mpvs[2] = {make_mpv(false), make_mpv(false)};
  vopa_mpv_gpu *gpus[2] = {vopa_mpv_gpu_create(mpvs[0], &g_mpv), vopa_mpv_gpu_create(mpvs[1], &g_mpv)};
  ASSERT_NE(gpus[0], nullptr);
  ASSERT_NE(gpus[1], nullptr);
  for (int i = 0; i < 2; i++) {
    play(mpvs[i], k_source);
    ASSERT_TRUE(vopa_mpv_gpu_show_on_root(gpus[i], 10 + 330 * i, 10, 320, 240));
    EXPECT_TRUE(wait_for_frames(gpus[i], 3));
  }
  EXPECT_TRUE(overlay_display_initialised(display));
  EXPECT_GT(thread_count("llvmpipe-"), 0);
  vopa_mpv_gpu_destroy(gpus[0]);
  g_mpv.mpv_terminate_destroy(mpvs[0]);
  EXPECT_TRUE(overlay_display_initialised(display));
  EXPECT_TRUE(wait_for_frames(gpus[1], vopa_mpv_gpu_frame_count(gpus[1]) + 3));
  vopa_mpv_gpu_destroy(gpus[1]);
  g_mpv.mpv_terminate_destroy(mpvs[1]);
  EXPECT_FALSE(overlay_display_initialised(display));
  EXPECT_EQ(thread_count("llvmpipe-"), 0);
}

// The driver stays loaded (LLVM is not made to be loaded twice), but its
// code leaves the resident set with the last overlay; the next one draws
// as before.
TEST_F(GpuX11, TheLastOverlayGivesTheDriversPagesBack) {
  long drawing = 0;
  for (int round = 0; round < 2; round++) {
    mpv_handle *mpv = make_mpv(true);
    vopa_mpv_gpu *gpu = overlay_at_first_frame(mpv);
    ASSERT_NE(gpu, nullptr);
    expect_pattern_grabbed(gpu);
    drawing = clean_resident_kb("/libLLVM");
    EXPECT_GT(drawing, 1024);
    vopa_mpv_gpu_destroy(gpu);
    g_mpv.mpv_terminate_destroy(mpv);
    EXPECT_LT(clean_resident_kb("/libLLVM"), drawing / 10);
  }
}

}  // namespace
