// bench/tls_bench.cc: minting a leaf for a new host, with the key of the
// worker reused, as the certificate process does for each host it is asked
// for. The p90 counter is the 90th percentile of the single mints, in
// microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tls/authority.h"

namespace mordane {
namespace {

void BM_MintLeaf(benchmark::State& state) {
  char folder[] = "/tmp/mordane-bench-ca.XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = std::string(folder) + "/ca";
  std::string problem;
  make_authority(dir, {"example.test"}, &problem);
  std::optional<authority> ca = load_authority(dir, &problem);
  if (!ca || !load_authority_key(*ca, &problem)) {
    state.SkipWithError(problem.c_str());
    return;
  }
  const pkey_ptr key = new_leaf_key();
  std::vector<double> times;
  int host = 0;
  for (auto _ : state) {
    const std::string name = "h" + std::to_string(host++) + ".example.test";
    const auto start = std::chrono::steady_clock::now();
    x509_ptr leaf = mint_leaf(*ca, name, key.get());
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(leaf.get());
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["p90_us"] = times[times.size() * 9 / 10];
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_MintLeaf);

}  // namespace
}  // namespace mordane

BENCHMARK_MAIN();
