// The background renderer against the synchronous path (frame-ready, render,
// TIFF, write, all on the calling thread), measured the same way in one run:
// files per second when libmpv delivers frames as fast as they are taken,
// and the time from libmpv's announcement of a frame to its file being
// ready for Lisp code, at normal speed.  Needs libmpv, not Emacs.
//
//   build/bench/async_bench [SECONDS]
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "module/player.h"
#include "mpv/api.h"
#include "mpv/instance.h"
#include "render/async.h"
#include "render/encode.h"
#include "render/file_writer.h"
#include "render/render.h"

namespace {

std::atomic<int64_t> g_announced_ns{0};

int64_t bench_now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void bench_sleep_ns(int64_t ns) {
  timespec pause = {0, static_cast<long>(ns)};
  nanosleep(&pause, nullptr);
}

// Stamps each announcement, then does what the module's callback does.
void bench_on_update(void *player) {
  g_announced_ns.store(bench_now_ns(), std::memory_order_release);
  vopa_mpv_on_render_update(player);
}

vopa_mpv *bench_player_new() {
  vopa_mpv *player = vopa_mpv_record_for(vopa_mpv_init_handle(nullptr, 0, nullptr, "auto-copy"));
  if (player == nullptr)
    return nullptr;
  char api_type[] = MPV_RENDER_API_TYPE_SW;
  mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api_type}, {MPV_RENDER_PARAM_INVALID, nullptr}};
  if (g_mpv.mpv_render_context_create(&player->render_ctx, player->mpv, params) < 0) {
    vopa_mpv_finalize(player);
    return nullptr;
  }
  g_mpv.mpv_render_context_set_update_callback(player->render_ctx, bench_on_update, player);
  return player;
}

bool bench_play(vopa_mpv *player, int width, int height) {
  std::string url = "av://lavfi:testsrc=size=" + std::to_string(width) + "x" +
                    std::to_string(height) + ":rate=30";
  const char *cmd[] = {"loadfile", url.c_str(), nullptr};
  return g_mpv.mpv_command(player->mpv, cmd) >= 0;
}

struct bench_window {
  int64_t files = 0;
  int64_t busy_ns = 0;  // calling thread's time inside the module's calls
  std::vector<double> latency_ms;
};

struct bench_path {
  const char *name;
  bool worker;
};

// The synchronous path as Lisp code drives it: frame-ready-p, then
// render-tiff-file.  True when a file was written.
bool bench_sync_poll(vopa_mpv *player, int width, int height, const char *file) {
  if (player->frame_ready.exchange(0, std::memory_order_acq_rel) == 0)
    return false;
  if ((g_mpv.mpv_render_context_update(player->render_ctx) & MPV_RENDER_UPDATE_FRAME) == 0)
    return false;
  uint64_t stride = 0;
  uint64_t len = 0;
  return vopa_mpv_render_sw(player, width, height, &stride) &&
         vopa_mpv_pack_rgb24_tiff(player, player->frame_buf, stride, width, height, &len) &&
         vopa_mpv_write_all_file(file, player->out_buf, len);
}

// Polls every 50 us for SECONDS, the same way for both paths.
bench_window bench_run(vopa_mpv *player, const bench_path &path, int width, int height,
                       const char *file, double seconds) {
  bench_window window;
  uint64_t last_seq = 0;
  vopa_mpv_take take;
  if (path.worker && vopa_mpv_async_take(player, &take))
    last_seq = take.seq;
  int64_t end = bench_now_ns() + static_cast<int64_t>(seconds * 1e9);
  while (bench_now_ns() < end) {
    int64_t announced = g_announced_ns.load(std::memory_order_acquire);
    int64_t start = bench_now_ns();
    int64_t made = 0;
    if (path.worker) {
      if (vopa_mpv_async_take(player, &take)) {
        made = static_cast<int64_t>(take.seq - last_seq);
        last_seq = take.seq;
      }
    } else if (bench_sync_poll(player, width, height, file)) {
      made = 1;
    }
    int64_t done = bench_now_ns();
    window.busy_ns += done - start;
    if (made == 0) {
      bench_sleep_ns(50000);
      continue;
    }
    window.files += made;
    window.latency_ms.push_back(static_cast<double>(done - announced) / 1e6);
  }
  return window;
}

double bench_percentile(std::vector<double> values, double p) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  return values[i];
}

struct bench_result {
  double files_per_s;
  double latency_median_ms;
  double latency_p90_ms;
  double busy_us_per_file;
};

bool bench_measure(const bench_path &path, int width, int height, const char *dir, double seconds,
                   bench_result *result) {
  vopa_mpv *player = bench_player_new();
  if (player == nullptr)
    return false;
  std::string prefix = std::string(dir) + "/ring";
  std::string file = std::string(dir) + "/sync.tif";
  bool ok = (!path.worker || vopa_mpv_async_launch(player, prefix.c_str(), width, height, 0)) &&
            bench_play(player, width, height);
  if (ok) {
    // Latency at normal speed: a 30 fps source leaves the pipeline idle
    // between frames, so each file answers the announcement just before it.
    bench_run(player, path, width, height, file.c_str(), 0.5);
    bench_window paced = bench_run(player, path, width, height, file.c_str(), seconds);
    // Throughput: libmpv hands over the next frame as soon as one is taken.
    g_mpv.mpv_set_property_string(player->mpv, "framedrop", "no");
    g_mpv.mpv_set_property_string(player->mpv, "speed", "100");
    bench_run(player, path, width, height, file.c_str(), 0.3);
    bench_window fast = bench_run(player, path, width, height, file.c_str(), seconds);
    result->files_per_s = static_cast<double>(fast.files) / seconds;
    result->latency_median_ms = bench_percentile(paced.latency_ms, 0.5);
    result->latency_p90_ms = bench_percentile(paced.latency_ms, 0.9);
    result->busy_us_per_file =
        fast.files > 0 ? static_cast<double>(fast.busy_ns) / 1e3 / static_cast<double>(fast.files) : 0;
    ok = fast.files > 0 && !paced.latency_ms.empty();
  }
  vopa_mpv_finalize(player);
  unlink(file.c_str());
  return ok;
}

// Cores this process may run on (taskset narrows them).
int bench_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&set);
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0)
    seconds = 3.0;
  if (!vopa_mpv_ensure_loaded(nullptr)) {
    std::fprintf(stderr, "libmpv not found\n");
    return 1;
  }
  const char *tmp = std::getenv("TMPDIR");
  std::string dir_template = std::string(tmp != nullptr ? tmp : "/tmp") + "/vopa-async-bench.XXXXXX";
  std::vector<char> dir(dir_template.begin(), dir_template.end());
  dir.push_back('\0');
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const bench_path paths[] = {{"sync", false}, {"worker", true}};
  const int sizes[][2] = {{640, 360}, {1280, 720}};
  std::printf("%d cores; files in %s; %.1f s windows; polled every 50 us\n", bench_cores(),
              dir.data(), seconds);
  std::printf("%-10s %-7s %9s %6s %15s %15s %19s\n", "size", "path", "files/s", "ratio",
              "latency p50 ms", "latency p90 ms", "caller us per file");
  int status = 0;
  for (const auto &size : sizes) {
    bench_result base = {};
    for (const bench_path &path : paths) {
      bench_result r = {};
      if (!bench_measure(path, size[0], size[1], dir.data(), seconds, &r)) {
        std::printf("%dx%d %s: failed\n", size[0], size[1], path.name);
        status = 1;
        continue;
      }
      if (!path.worker)
        base = r;
      double ratio = base.files_per_s > 0 ? r.files_per_s / base.files_per_s : 0;
      char label[32];
      std::snprintf(label, sizeof label, "%dx%d", size[0], size[1]);
      std::printf("%-10s %-7s %9.1f %6.2f %15.2f %15.2f %19.1f\n", label, path.name, r.files_per_s,
                  ratio, r.latency_median_ms, r.latency_p90_ms, r.busy_us_per_file);
    }
  }
  rmdir(dir.data());
  return status;
}
