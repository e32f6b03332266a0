// A 128 MiB download from the loopback HTTPS server into a file: the WinHTTP requester (the
// second client, streaming) against libcurl writing the same file, in one run.
//   bench/bench_winhttp_download [--benchmark_repetitions=3]
// The "ratio" counter of the requester is its time divided by libcurl's.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "common/http/winhttp_requester.h"
#include "common/utils/text.h"
#include "support/api_server.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

namespace {

using kestrio::test::ApiServer;

// 128 << 20 is 134217728 bytes, a multiple of 8, so the fill loop in Setup leaves no unfilled
// tail.
constexpr size_t kSize = size_t{128} << 20;

struct Setup {
  kestrio::test::ScopedEnv env;
  kestrio::test::TestSysroot root;
  ApiServer api;
  Setup() {
    env.ClearProxies();
    api.Configure(root);
    std::string data(kSize, '\0');
    // The fixed seed gives the same file content in each run.
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= kSize; i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    api.AddFile("/pkg/big.7z", std::move(data));
  }
};

Setup& Shared() {
  static Setup* s = new Setup();  // lives to the end of the process
  return *s;
}

// Carries the time of BM_Libcurl's last iteration to BM_WinHttpRequester. It stays 0 when a filter
// leaves BM_Libcurl out, and then no ratio is reported.
double g_curl_seconds = 0;

// libcurl passes a size of 1, so the item count from fwrite equals the bytes written. A smaller
// count, as on a full disk, makes libcurl stop with a write error.
size_t WriteFile(char* p, size_t size, size_t n, void* f) { return std::fwrite(p, size, n, static_cast<FILE*>(f)); }

void BM_Libcurl(benchmark::State& state) {
  Setup& s = Shared();
  const std::string path = s.root.Native("C:\\curl.bin").string();
  const std::string url = s.api.Url("/pkg/big.7z");
  const std::string ca = s.api.ca_cert().string();
  for (auto _ : state) {
    // The clock starts before the file and the handle are created, so each iteration pays for a
    // new connection and TLS handshake, as the requester does with its new object.
    auto t0 = std::chrono::steady_clock::now();
    FILE* f = std::fopen(path.c_str(), "wb");
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteFile);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    // Closing flushes stdio's buffer, so it has to come before the time is taken for the whole
    // file to be counted.
    std::fclose(f);
    if (rc != CURLE_OK) state.SkipWithError("libcurl failed");
    g_curl_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_WinHttpRequester(benchmark::State& state) {
  Setup& s = Shared();
  const std::u16string url = utils::Utf8ToWide(s.api.Url("/pkg/big.7z"));
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    WinHttpRequester r(url, nullptr);
    r.response_file = u"C:\\winhttp.bin";
    // The byte count is compared as well, so a transfer that reports success with a short body
    // still fails the benchmark.
    if (!r.Send(true, u"GET") || r.received_count != kSize) state.SkipWithError("requester failed");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  // Compares the last iteration of each side: 0.6 s against 0.5 s gives 1.2, and values below 1
  // mean the requester was faster.
  if (g_curl_seconds > 0) state.counters["ratio"] = seconds / g_curl_seconds;
}

// Registration order matters: BM_Libcurl has to run first to set g_curl_seconds.
BENCHMARK(BM_Libcurl)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WinHttpRequester)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
