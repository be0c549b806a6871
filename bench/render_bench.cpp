// Cost per frame of a software frame's road, against libmpv's render step
// alone, measured on real libmpv playing a generated source as fast as it
// can.  Each iteration waits (untimed) for a new frame, then times one
// render, optionally followed by an encoding and a file write.
//
//   build/bench/render_bench [--benchmark_min_time=2]
//
// After Google Benchmark's own table it prints each stage as a ratio to the
// render step alone at the same size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "module/player.h"
#include "mpv/api.h"
#include "render/encode.h"
#include "render/render.h"

namespace {

struct frame_size {
  int32_t width;
  int32_t height;
};

constexpr frame_size k_sizes[] = {{640, 360}, {1280, 720}, {1920, 1080}};

enum stage { k_render, k_tiff, k_ppm, k_rgb, k_gray, k_tiff_file, k_stages };

const char *const k_stage_names[k_stages] = {"render", "+tiff", "+ppm", "+raw-rgb", "+gray", "+tiff+write"};

std::string g_tiff_path;

// One player per size, playing a source of that size, kept for the run.
std::map<int32_t, vopa_mpv *> g_players;

vopa_mpv *bench_player_new(frame_size size) {
  mpv_handle *mpv = g_mpv.mpv_create();
  if (mpv == nullptr)
    return nullptr;
  const std::pair<const char *, const char *> options[] = {
      {"vo", "libmpv"},       {"ao", "null"},           {"hwdec", "no"},
      {"terminal", "no"},     {"config", "no"},         {"idle", "yes"},
      {"keep-open", "yes"},   {"speed", "100"},         {"framedrop", "no"},
      {"video-latency-hacks", "yes"},
  };
  for (const auto &[name, value] : options)
    g_mpv.mpv_set_option_string(mpv, name, value);
  if (g_mpv.mpv_initialize(mpv) < 0) {
    g_mpv.mpv_terminate_destroy(mpv);
    return nullptr;
  }
  vopa_mpv *player = vopa_mpv_record_new();
  player->mpv = mpv;
  char api[] = MPV_RENDER_API_TYPE_SW;
  mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api}, {MPV_RENDER_PARAM_INVALID, nullptr}};
  if (g_mpv.mpv_render_context_create(&player->render_ctx, mpv, params) < 0) {
    vopa_mpv_finalize(player);
    return nullptr;
  }
  g_mpv.mpv_render_context_set_update_callback(player->render_ctx, vopa_mpv_on_render_update, player);
  std::string source =
      "av://lavfi:testsrc=size=" + std::to_string(size.width) + "x" + std::to_string(size.height) + ":rate=30";
  const char *cmd[] = {"loadfile", source.c_str(), nullptr};
  g_mpv.mpv_command(mpv, cmd);
  return player;
}

vopa_mpv *bench_player(frame_size size) {
  vopa_mpv *&player = g_players[size.width];
  if (player == nullptr)
    player = bench_player_new(size);
  return player;
}

// Drains events (nobody else reads them) until libmpv has a new frame.
bool wait_new_frame(vopa_mpv *player) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_mpv.mpv_wait_event(player->mpv, 0)->event_id != MPV_EVENT_NONE) {
    }
    if (player->frame_ready.exchange(0) != 0 &&
        (g_mpv.mpv_render_context_update(player->render_ctx) & MPV_RENDER_UPDATE_FRAME) != 0)
      return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

bool run_stage(vopa_mpv *player, frame_size size, stage s) {
  uint64_t stride = 0;
  if (!vopa_mpv_render_sw(player, size.width, size.height, &stride))
    return false;
  const uint8_t *src = player->frame_buf;
  uint64_t len = 0;
  switch (s) {
  case k_render:
    return true;
  case k_tiff:
    return vopa_mpv_pack_rgb24_tiff(player, src, stride, size.width, size.height, &len);
  case k_ppm:
    return vopa_mpv_pack_ppm(player, src, stride, size.width, size.height, &len);
  case k_rgb:
    return vopa_mpv_pack_raw_rgb(player, src, stride, size.width, size.height, &len);
  case k_gray:
    return vopa_mpv_pack_raw_gray(player, src, stride, size.width, size.height, &len);
  case k_tiff_file:
    return vopa_mpv_pack_rgb24_tiff(player, src, stride, size.width, size.height, &len) &&
           vopa_mpv_write_all_file(g_tiff_path.c_str(), player->out_buf, len);
  case k_stages:
    break;
  }
  return false;
}

void bm_frame(benchmark::State &state, frame_size size, stage s) {
  vopa_mpv *player = bench_player(size);
  if (player == nullptr) {
    state.SkipWithError("no libmpv player");
    return;
  }
  for (auto _ : state) {
    if (!wait_new_frame(player)) {
      state.SkipWithError("no new frame");
      break;
    }
    auto start = std::chrono::steady_clock::now();
    bool ok = run_stage(player, size, s);
    auto stop = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("render or encode failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}

std::string bench_name(frame_size size, stage s) {
  return std::to_string(size.width) + "x" + std::to_string(size.height) + "/" + k_stage_names[s];
}

// Keeps each run's time per frame for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms_per_frame;

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs)
      if (!run.error_occurred && run.iterations > 0)
        ms_per_frame[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
};

void print_ratios(const ratio_reporter &reporter) {
  std::printf("\nPer frame, as a ratio to the render step alone (render = ms per frame):\n");
  std::printf("%-10s", "size");
  for (const char *name : k_stage_names)
    std::printf(" %12s", name);
  std::printf("\n");
  for (frame_size size : k_sizes) {
    auto base = reporter.ms_per_frame.find(bench_name(size, k_render) + "/manual_time");
    if (base == reporter.ms_per_frame.end())
      continue;
    std::printf("%4dx%-5d %9.3f ms", size.width, size.height, base->second);
    for (int s = k_tiff; s < k_stages; s++) {
      auto it = reporter.ms_per_frame.find(bench_name(size, static_cast<stage>(s)) + "/manual_time");
      if (it == reporter.ms_per_frame.end())
        std::printf(" %12s", "-");
      else
        std::printf(" %11.3fx", it->second / base->second);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!vopa_mpv_ensure_loaded(nullptr)) {
    std::fprintf(stderr, "libmpv not found\n");
    return 1;
  }
  const char *tmp = std::getenv("TMPDIR");
  g_tiff_path = std::string(tmp != nullptr ? tmp : "/tmp") + "/vopa-render-bench-" + std::to_string(getpid()) + ".tif";
  for (frame_size size : k_sizes)
    for (int s = 0; s < k_stages; s++)
      benchmark::RegisterBenchmark(bench_name(size, static_cast<stage>(s)).c_str(), bm_frame, size,
                                   static_cast<stage>(s))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  for (auto &[width, player] : g_players)
    vopa_mpv_finalize(player);
  unlink(g_tiff_path.c_str());
  benchmark::Shutdown();
  return 0;
}
