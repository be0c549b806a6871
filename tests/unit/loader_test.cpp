// libmpv loaded on the preloading thread while another thread asks for it:
// both see one library and a filled table (the thread sanitizer variant
// checks the hand-over).
#include <gtest/gtest.h>

#include <thread>

#include "mpv/api.h"

namespace {

TEST(Loader, APreloadAndALoadOnAnotherThreadMeet) {
  ASSERT_TRUE(vopa_mpv_preload());
  int loaded_elsewhere = 0;
  std::thread other([&] { loaded_elsewhere = vopa_mpv_ensure_loaded(nullptr); });
  EXPECT_EQ(vopa_mpv_ensure_loaded(nullptr), 1);
  other.join();
  EXPECT_EQ(loaded_elsewhere, 1);
  ASSERT_NE(g_mpv.mpv_client_api_version, nullptr);
  EXPECT_EQ(g_mpv.mpv_client_api_version() >> 16, 2u);
  // Loaded: a second preload starts nothing and says so.
  EXPECT_TRUE(vopa_mpv_preload());
}

}  // namespace
