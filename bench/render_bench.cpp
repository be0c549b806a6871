// Cost per frame of a software frame's road, against libmpv's render step
// alone, measured on real libmpv playing a generated source as fast as it
// can.  Each iteration waits (untimed) for a new frame, then times one
// render, optionally followed by an encoding and a file write.
//
//   build/bench/render_bench [google benchmark flags]
//
// One benchmark per size; within it the stages take turns frame by frame
// and each stage's median time per frame is compared with the render step
// alone (counters in Google Benchmark's table, and a table of its own after
// it).  The TIFF file goes to $TMPDIR (or /tmp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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
#include "render/file_writer.h"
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

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

constexpr int k_warmup_frames = 12;
constexpr int k_samples_per_stage = 150;

// Median milliseconds per frame of each stage, by size, for the ratio table.
std::map<int32_t, std::vector<double>> g_medians;

// The stages take turns frame by frame, so drift in the machine's speed
// reaches all of them alike.
void bm_frames(benchmark::State &state, frame_size size) {
  vopa_mpv *player = bench_player(size);
  if (player == nullptr) {
    state.SkipWithError("no libmpv player");
    return;
  }
  for (int i = 0; i < k_warmup_frames; i++)
    if (!wait_new_frame(player) || !run_stage(player, size, k_render)) {
      state.SkipWithError("no frames");
      return;
    }
  std::vector<std::vector<double>> samples(k_stages);
  int frame = 0;
  for (auto _ : state) {
    stage s = static_cast<stage>(frame++ % k_stages);
    if (!wait_new_frame(player)) {
      state.SkipWithError("no new frame");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    bool ok = run_stage(player, size, s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("render or encode failed");
      return;
    }
    state.SetIterationTime(seconds);
    samples[s].push_back(seconds * 1e3);
  }
  std::vector<double> &medians = g_medians[size.width];
  medians.clear();
  for (const std::vector<double> &stage_samples : samples)
    medians.push_back(median(stage_samples));
  state.counters["render_ms"] = medians[k_render];
  for (int s = k_tiff; s < k_stages; s++)
    state.counters[k_stage_names[s]] = medians[s] / medians[k_render];
}

void print_ratios(void) {
  std::printf("\nMedian per frame, as a ratio to the render step alone at the same size:\n");
  std::printf("%-10s %12s", "size", "render");
  for (int s = k_tiff; s < k_stages; s++)
    std::printf(" %12s", k_stage_names[s]);
  std::printf("\n");
  for (frame_size size : k_sizes) {
    auto found = g_medians.find(size.width);
    if (found == g_medians.end() || found->second.size() != k_stages)
      continue;
    const std::vector<double> &medians = found->second;
    std::printf("%4dx%-5d %9.3f ms", size.width, size.height, medians[k_render]);
    for (int s = k_tiff; s < k_stages; s++)
      std::printf(" %11.3fx", medians[s] / medians[k_render]);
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
    benchmark::RegisterBenchmark((std::to_string(size.width) + "x" + std::to_string(size.height)).c_str(),
                                 bm_frames, size)
        ->Iterations(k_stages * k_samples_per_stage)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  for (auto &[width, player] : g_players)
    vopa_mpv_finalize(player);
  unlink(g_tiff_path.c_str());
  benchmark::Shutdown();
  return 0;
}
