// Watches what reaches the X server's screen: writes a line "TIME 1" when a
// row across the middle of the screen turns coloured, "TIME 0" when it no
// longer is (TIME: seconds of the real-time clock, as Emacs's float-time).
// Coloured: at least three of its sampled pixels have channels more than 60
// apart, which Emacs's text, its black video buffer and an overlay not yet
// drawn never have, and the test pattern always has.
// Built and started by bench/package-bench: cc -O2 screen-watch.cc -lxcb.
// Usage: screen-watch OUT-FILE (the display from DISPLAY).
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

bool coloured_pixel(const uint8_t *p) {
  int b = p[0], g = p[1], r = p[2];
  int high = r > g ? (r > b ? r : b) : (g > b ? g : b);
  int low = r < g ? (r < b ? r : b) : (g < b ? g : b);
  return high - low > 60;
}

// -1 when the screen cannot be read.
int row_coloured(xcb_connection_t *conn, xcb_window_t root, int16_t x, int16_t y, uint16_t width) {
  xcb_get_image_reply_t *reply = xcb_get_image_reply(
      conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, width, 1, ~0u), nullptr);
  if (reply == nullptr)
    return -1;
  const uint8_t *data = xcb_get_image_data(reply);
  int length = xcb_get_image_data_length(reply);
  int count = 0;
  for (int i = 0; i + 4 <= length; i += 16)  // every fourth pixel of 32 bits
    count += coloured_pixel(data + i);
  std::free(reply);
  return count >= 3;
}

double now(void) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2)
    return 2;
  xcb_connection_t *conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn))
    return 1;
  FILE *out = std::fopen(argv[1], "w");
  if (out == nullptr)
    return 1;
  std::setvbuf(out, nullptr, _IOLBF, 0);
  xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  int16_t y = static_cast<int16_t>(screen->height_in_pixels / 2);
  int16_t x = static_cast<int16_t>(screen->width_in_pixels / 4);
  uint16_t width = static_cast<uint16_t>(screen->width_in_pixels / 2);
  int last = -1;
  for (;;) {
    int state = row_coloured(conn, screen->root, x, y, width);
    if (state < 0)
      break;
    if (state != last)
      std::fprintf(out, "%.4f %d\n", now(), state);
    last = state;
    usleep(300);
  }
  std::fclose(out);
  xcb_disconnect(conn);
  return 0;
}
