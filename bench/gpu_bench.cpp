// The GPU overlay against the software path, measured the same way in one
// run: a source of 640x360, 1280x720 or 1920x1080 played as fast as frames
// are taken and shown in a 1280x720 window.  For the overlay: frames drawn
// per second, the draw's cost (CPU time of the overlay's task thread per
// frame, and of the helper threads started from it; Mesa's rasterizer
// threads come on top, counted in the process figure) and the cost on the caller's thread, which stands for Emacs's.
// For the software path (frame-ready, render at 1280x720, PPM pack on the
// caller's thread, what `render-ppm' does): frames per second and the
// cost on the caller's thread.  Needs libmpv and an X server with OpenGL.
//
//   xvfb-run -a -s "-noreset -screen 0 1280x720x24" build/bench/gpu_bench [SECONDS]
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/gpu.h"
#include "gpu/gpu_show_on_root.h"
#include "gpu/task_thread.h"
#include "module/player.h"
#include "mpv/api.h"
#include "mpv/instance.h"
#include "render/encode.h"
#include "render/render.h"

namespace {

constexpr int k_window_w = 1280, k_window_h = 720;

struct bench_size {
  int w, h;
};

struct bench_times {
  double wall, caller, task, offspring, process;  // seconds
};

double clock_seconds(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double stat_cpu_seconds(const std::string &stat_path) {
  double seconds = 0;
  if (FILE *f = std::fopen(stat_path.c_str(), "r")) {
    char line[1024];
    if (std::fgets(line, sizeof line, f) != nullptr) {
      // Fields after the command's closing parenthesis; utime, stime are 14, 15.
      const char *p = std::strrchr(line, ')') + 2;
      unsigned long long utime = 0, stime = 0;
      std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
      seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::fclose(f);
  }
  return seconds;
}

// CPU seconds of the overlay's task thread, and of the threads named after
// it (those Mesa and libmpv start from it).
void task_cpu_seconds(double *task, double *offspring) {
  *task = *offspring = 0;
  int tid = vopa_mpv_gpu_task_tid();
  DIR *dir = opendir("/proc/self/task");
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::string base = std::string("/proc/self/task/") + entry->d_name;
    char comm[64] = "";
    if (FILE *f = std::fopen((base + "/comm").c_str(), "r")) {
      if (std::fgets(comm, sizeof comm, f) == nullptr)
        comm[0] = '\0';
      std::fclose(f);
    }
    if (std::atoi(entry->d_name) == tid)
      *task = stat_cpu_seconds(base + "/stat");
    else if (std::strncmp(comm, "vopa-gpu", 8) == 0)
      *offspring += stat_cpu_seconds(base + "/stat");
  }
  closedir(dir);
}

bench_times sample(void) {
  bench_times t;
  t.wall = clock_seconds(CLOCK_MONOTONIC);
  t.caller = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
  task_cpu_seconds(&t.task, &t.offspring);
  t.process = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
  return t;
}

void sleep_seconds(double seconds) {
  timespec pause = {static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<int>(seconds)) * 1e9)};
  nanosleep(&pause, nullptr);
}

mpv_handle *fast_mpv(const char *hwdec) {
  mpv_handle *mpv = vopa_mpv_init_handle(nullptr, 0, nullptr, hwdec);
  if (mpv == nullptr)
    return nullptr;
  // As fast as frames are taken, none dropped.
  g_mpv.mpv_set_property_string(mpv, "speed", "100");
  g_mpv.mpv_set_property_string(mpv, "framedrop", "no");
  g_mpv.mpv_set_property_string(mpv, "ao", "null");
  return mpv;
}

void play(mpv_handle *mpv, bench_size size) {
  char source[128];
  std::snprintf(source, sizeof source, "av://lavfi:testsrc2=size=%dx%d:rate=30,format=yuv420p", size.w, size.h);
  const char *cmd[] = {"loadfile", source, nullptr};
  g_mpv.mpv_command(mpv, cmd);
}

void report(const char *what, bench_size size, double frames, const bench_times &a, const bench_times &b,
            bool with_task) {
  double wall = b.wall - a.wall;
  std::printf("%-9s %4dx%-4d %7.1f frames/s  caller %7.3f ms/frame", what, size.w, size.h, frames / wall,
              (b.caller - a.caller) * 1e3 / frames);
  if (with_task)
    std::printf("  draw: task thread %6.2f, its helpers %6.2f ms/frame", (b.task - a.task) * 1e3 / frames,
                (b.offspring - a.offspring) * 1e3 / frames);
  std::printf("  process %6.2f ms/frame\n", (b.process - a.process) * 1e3 / frames);
}

// The overlay: the caller only waits, as Emacs's thread does between frames.
double bench_gpu(bench_size size, double seconds) {
  mpv_handle *mpv = fast_mpv("auto-safe");
  vopa_mpv_gpu *gpu = mpv != nullptr ? vopa_mpv_gpu_create(mpv, &g_mpv) : nullptr;
  if (gpu == nullptr) {
    std::printf("gpu       %4dx%-4d no overlay (no X display with OpenGL?)\n", size.w, size.h);
    if (mpv != nullptr)
      g_mpv.mpv_terminate_destroy(mpv);
    return 0;
  }
  vopa_mpv_gpu_show_on_root(gpu, 0, 0, k_window_w, k_window_h);
  play(mpv, size);
  sleep_seconds(0.5);
  uint64_t f0 = vopa_mpv_gpu_frame_count(gpu);
  bench_times a = sample();
  sleep_seconds(seconds);
  bench_times b = sample();
  double frames = static_cast<double>(vopa_mpv_gpu_frame_count(gpu) - f0);
  report("gpu", size, frames, a, b, true);
  vopa_mpv_gpu_destroy(gpu);
  g_mpv.mpv_terminate_destroy(mpv);
  return (b.caller - a.caller) / frames;
}

// The software path on the caller's thread, at the window's size.
double bench_software(bench_size size, double seconds) {
  mpv_handle *mpv = fast_mpv("auto-copy");
  vopa_mpv *player = mpv != nullptr ? vopa_mpv_record_new() : nullptr;
  if (player == nullptr)
    return 0;
  player->mpv = mpv;
  char api_type[] = MPV_RENDER_API_TYPE_SW;
  mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api_type}, {MPV_RENDER_PARAM_INVALID, nullptr}};
  g_mpv.mpv_render_context_create(&player->render_ctx, mpv, params);
  g_mpv.mpv_render_context_set_update_callback(player->render_ctx, vopa_mpv_on_render_update, player);
  play(mpv, size);
  double frames = 0;
  bench_times a = sample();
  for (double start = a.wall; clock_seconds(CLOCK_MONOTONIC) - start < seconds + 0.5;) {
    if (player->frame_ready.exchange(0, std::memory_order_acq_rel) == 0 ||
        (g_mpv.mpv_render_context_update(player->render_ctx) & MPV_RENDER_UPDATE_FRAME) == 0) {
      sleep_seconds(0.0005);
      continue;
    }
    uint64_t stride = 0, len = 0;
    if (vopa_mpv_render_sw(player, k_window_w, k_window_h, &stride) &&
        vopa_mpv_pack_ppm(player, player->frame_buf, stride, k_window_w, k_window_h, &len))
      frames += 1;
    if (frames == 1)  // from the first frame on, as for the overlay
      a = sample();
  }
  bench_times b = sample();
  report("software", size, frames - 1, a, b, false);
  vopa_mpv_finalize(player);
  return (b.caller - a.caller) / (frames - 1);
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  if (!vopa_mpv_ensure_loaded(nullptr) || !vopa_mpv_gpu_platform_available()) {
    // The bench is its own "Emacs": the overlay needs no window of ours to
    // draw, only a display with OpenGL.
    std::printf("note: no window of this process on the display; drawing anyway\n");
  }
  const bench_size sizes[] = {{640, 360}, {1280, 720}, {1920, 1080}};
  std::printf("into a %dx%d window, %.0f s each\n", k_window_w, k_window_h, seconds);
  for (bench_size size : sizes) {
    double gpu = bench_gpu(size, seconds);
    double sw = bench_software(size, seconds);
    if (sw > 0)
      std::printf("          caller's cost per frame, overlay / software: %.4f\n", gpu / sw);
  }
  return 0;
}
