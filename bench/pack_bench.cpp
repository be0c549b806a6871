// Packing kernels against memcpy of the same source bytes, in the module's
// own layout (64-byte-aligned block, rows rounded up to 64 bytes). "cache"
// packs one frame again and again; "memory" cycles through enough frames to
// overflow the last-level cache; "cache+15" is "cache" with the output 15
// bytes past a 64-byte boundary, where the pixels behind a PPM header land.
// After the runs a table gives each kernel's time as a ratio to memcpy for
// the same size and mode.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "render/pack.h"

namespace {

struct bench_size {
  int32_t width, height;
};
const bench_size k_sizes[] = {{640, 360}, {1280, 720}, {1920, 1080}};
struct bench_mode {
  const char *name;
  bool from_memory;
  size_t out_offset;
};
const bench_mode k_modes[] = {
    {"cache", false, 0}, {"memory", true, 0}, {"cache+15", false, 15}};

uint64_t bench_stride(int32_t width) {
  return (uint64_t(width) * 4 + 63) & ~uint64_t(63);
}

// sysfs first: inside a virtual machine the CPUID figure that sysconf
// reports can be far off (256 MB for a 32 MB cache here).
size_t bench_llc_bytes(void) {
  size_t kib = 0;
  if (FILE *f = std::fopen("/sys/devices/system/cpu/cpu0/cache/index3/size",
                           "r")) {
    if (std::fscanf(f, "%zuK", &kib) != 1)
      kib = 0;
    std::fclose(f);
  }
  if (kib > 0)
    return kib << 10;
  long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
  return l3 > 0 && l3 <= (256L << 20) ? size_t(l3) : size_t(32) << 20;
}

// Frames of source and destination for one size and mode, allocated once and
// touched so that no page fault lands inside a timed loop.
struct bench_frames {
  size_t count = 0;
  size_t src_bytes = 0;  // per frame: stride * height
  size_t out_offset = 0;
  uint8_t *src = nullptr;
  uint8_t *dst = nullptr;  // count blocks of src_bytes (memcpy needs the most)
};

bench_frames bench_frames_make(bench_size size, bool from_memory,
                               size_t out_offset) {
  bench_frames f;
  f.out_offset = out_offset;
  f.src_bytes = bench_stride(size.width) * uint64_t(size.height);
  f.count = 1;
  if (from_memory) {
    size_t want = 4 * bench_llc_bytes();
    f.count = (want + 2 * f.src_bytes - 1) / (2 * f.src_bytes);
    if (f.count < 2)
      f.count = 2;
  }
  void *src = nullptr, *dst = nullptr;
  if (posix_memalign(&src, 64, f.count * f.src_bytes) != 0 ||
      posix_memalign(&dst, 64, f.count * f.src_bytes + 64) != 0) {
    std::fprintf(stderr, "pack_bench: out of memory\n");
    std::exit(1);
  }
  f.src = static_cast<uint8_t *>(src);
  f.dst = static_cast<uint8_t *>(dst);
  std::mt19937 rng(1);
  for (size_t i = 0; i < f.count * f.src_bytes; i += 4) {
    uint32_t v = uint32_t(rng());
    std::memcpy(f.src + i, &v, 4);
  }
  std::memset(f.dst, 0, f.count * f.src_bytes + 64);
  return f;
}

// One measured thing: memcpy (fn null) or a kernel's packer.
struct bench_case {
  std::string name;  // as registered
  bench_size size;
  std::string mode;
  std::string op;      // "memcpy", "rgb24" or "grey"
  std::string kernel;  // empty for memcpy
  vopa_mpv_pack_fn fn;
  const bench_frames *frames;
};

void bench_run(benchmark::State &state, const bench_case *c) {
  const bench_frames &f = *c->frames;
  uint64_t stride = bench_stride(c->size.width);
  size_t i = 0;
  for (auto _ : state) {
    const uint8_t *src = f.src + i * f.src_bytes;
    uint8_t *dst = f.dst + i * f.src_bytes + f.out_offset;
    if (c->fn == nullptr)
      std::memcpy(dst, src, f.src_bytes);
    else
      c->fn(src, stride, c->size.width, c->size.height, dst);
    benchmark::ClobberMemory();
    if (++i == f.count)
      i = 0;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.src_bytes));
}

// The console report, plus each run's time kept by benchmark name; a median
// (with --benchmark_repetitions) wins over single runs.
struct bench_reporter : benchmark::ConsoleReporter {
  std::map<std::string, double> time;
  std::map<std::string, bool> is_median;
  void ReportRuns(const std::vector<Run> &runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred)
        continue;
      const std::string &name = run.run_name.function_name;
      bool median = run.run_type == Run::RT_Aggregate &&
                    run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median)
        continue;
      if (is_median[name] && !median)
        continue;
      time[name] = run.GetAdjustedRealTime();
      is_median[name] = median;
    }
  }
};

void bench_print_ratios(const std::vector<bench_case> &cases,
                        const bench_reporter &rep) {
  std::printf("\nTime as a ratio to memcpy of the same source bytes "
              "(stride * height), same size and mode; lower is faster.\n"
              "Kernel in use: %s\n\n", vopa_mpv_pack_kernel_in_use());
  std::printf("%-10s %-8s %11s  %-7s %-8s %6s\n", "size", "mode",
              "memcpy_us", "op", "kernel", "ratio");
  std::string base_key;
  double base = 0;
  for (const bench_case &c : cases) {
    auto it = rep.time.find(c.name);
    if (it == rep.time.end())
      continue;
    if (c.fn == nullptr) {
      base = it->second;
      base_key = c.mode + std::to_string(c.size.width);
      continue;
    }
    if (base_key != c.mode + std::to_string(c.size.width) || base <= 0)
      continue;  // memcpy filtered out: no ratio
    std::printf("%4dx%-5d %-8s %11.1f  %-7s %-8s %6.2f\n", c.size.width,
                c.size.height, c.mode.c_str(), base, c.op.c_str(),
                c.kernel.c_str(), it->second / base);
  }
}

// Many short repetitions in random order, reported by their median: on a
// shared machine the speed drifts by tens of percent over seconds, and a
// ratio of two runs far apart in time would measure the drift. Flags given
// on the command line come after these and win.
char k_default_flags[][48] = {
    "--benchmark_repetitions=25",
    "--benchmark_min_time=0.05",
    "--benchmark_enable_random_interleaving=true",
    "--benchmark_report_aggregates_only=true",
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args(argv, argv + 1);
  for (char *flag : k_default_flags)
    args.push_back(flag);
  args.insert(args.end(), argv + 1, argv + argc);
  int args_count = int(args.size());
  benchmark::Initialize(&args_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(args_count, args.data()))
    return 1;
  size_t kernel_count = 0;
  const vopa_mpv_pack_kernel *kernels = vopa_mpv_pack_kernels(&kernel_count);

  std::vector<bench_frames> frames;
  frames.reserve(std::size(k_sizes) * std::size(k_modes));
  std::vector<bench_case> cases;
  for (const bench_mode &m : k_modes) {
    for (bench_size size : k_sizes) {
      frames.push_back(bench_frames_make(size, m.from_memory, m.out_offset));
      const bench_frames *f = &frames.back();
      std::string mode = m.name;
      std::string tail = "/" + std::to_string(size.width) + "x" +
                         std::to_string(size.height) + "/" + mode;
      cases.push_back({"memcpy" + tail, size, mode, "memcpy", "", nullptr, f});
      for (const char *op : {"rgb24", "grey"})
        for (size_t k = 0; k < kernel_count; k++) {
          if (!kernels[k].supported)
            continue;
          vopa_mpv_pack_fn fn = std::strcmp(op, "rgb24") == 0
                                    ? kernels[k].rgb24 : kernels[k].gray;
          cases.push_back({std::string(op) + "/" + kernels[k].name + tail,
                           size, mode, op, kernels[k].name, fn, f});
        }
    }
  }
  for (const bench_case &c : cases)
    benchmark::RegisterBenchmark(c.name.c_str(), bench_run, &c)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();

  bench_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench_print_ratios(cases, reporter);
  benchmark::Shutdown();
  for (bench_frames &f : frames) {
    std::free(f.src);
    std::free(f.dst);
  }
  return 0;
}
