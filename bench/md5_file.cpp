// File MD5 against md5sum on the same 1 GiB file (page cache warm), in one run.
//   bench/bench_md5_file [--benchmark_repetitions=3]
// The "ratio" counter of FileMd5 is its time divided by md5sum's (goal: <= 1.05).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/utils/codec.h"
#include "platform/sysroot/sysroot.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kSize = size_t{1} << 30;

struct BenchFile {
  fs::path dir;
  fs::path file;
  BenchFile() {
    std::string tmpl = (fs::temp_directory_path() / "kestrio-md5-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable string. The environment
    // must then be set before Reload, and Reload must come before ToNative, or the path would be
    // resolved against another root.
    dir = ::mkdtemp(tmpl.data());
    ::setenv("KESTRIO_SYSROOT", (dir / "root").c_str(), 1);
    sysroot::Reload();
    file = sysroot::ToNative(std::string_view("C:\\big.bin"));
    std::ofstream out(file, std::ios::binary);
    // The fixed seed gives the file the same content in every run.
    std::mt19937_64 rng(42);
    // 131072 words of 8 bytes make a 1 MiB block, so 1024 writes give exactly 1 GiB.
    std::vector<uint64_t> block(1 << 17);
    for (size_t written = 0; written < kSize; written += block.size() * 8) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  ~BenchFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The first call writes the file and later calls reuse it. Both benchmarks call this before their
// loops, so the writing is not timed.
BenchFile& File() {
  static BenchFile f;
  return f;
}

// BM_Md5sum leaves its mean here for BM_FileMd5, so it has to run first. While this is 0, no ratio
// is reported.
double g_md5sum_seconds = 0;

double RunMd5sum() {
  const std::string cmd = "md5sum '" + File().file.string() + "' > /dev/null";
  // The measured time includes starting the shell and md5sum, not only the hashing.
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Md5sum(benchmark::State& state) {
  File();
  RunMd5sum();  // warm the page cache
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    double s = RunMd5sum();
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  g_md5sum_seconds = n ? total / n : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_FileMd5(benchmark::State& state) {
  File();
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(utils::FileMd5(std::string_view("C:\\big.bin")));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  // Mean against mean: 10 s over 5 iterations is 2 s, and with an md5sum mean of 2.5 s the ratio
  // is 0.8.
  if (g_md5sum_seconds > 0 && n) state.counters["ratio"] = (total / n) / g_md5sum_seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

}  // namespace

// The order of these two registrations matters, since the second benchmark divides by the first
// one's result. Manual time makes the library report the seconds measured inside the loops.
BENCHMARK(BM_Md5sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FileMd5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
