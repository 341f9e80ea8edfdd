// bench/tls_bench.cc: minting a leaf for a new host, with the key of the
// worker reused, as the certificate process does for each host it is asked
// for (the p90 counter is the 90th percentile of the single mints, in
// microseconds); and the two TLS sides of an inspected tunnel against each
// other over a socket pair: a full handshake with the groups and ciphers
// they set, and a request-sized record there and back on open sessions.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tls/authority.h"
#include "tls/session.h"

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

// An authority trusted through SSL_CERT_FILE, its leaf for 127.0.0.1, and
// the two contexts, made once.
struct tls_pair_setup {
  std::string folder;
  std::optional<authority> ca;
  pkey_ptr key;
  x509_ptr leaf;
  ssl_ctx_ptr browser_side;
  ssl_ctx_ptr origin_side;
  bool ready = false;
  tls_pair_setup() {
    char name[] = "/tmp/mordane-bench-tls.XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    folder = name;
    std::string problem;
    if (!make_authority(folder + "/ca", {}, &problem)) return;
    ca = load_authority(folder + "/ca", &problem);
    if (!ca || !load_authority_key(*ca, &problem)) return;
    setenv("SSL_CERT_FILE", (folder + "/ca/ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", folder.c_str(), 1);
    key = new_leaf_key();
    leaf = mint_leaf(*ca, "127.0.0.1", key.get());
    browser_side = browser_side_context();
    origin_side = origin_side_context();
    signal(SIGPIPE, SIG_IGN);
    ready = leaf && browser_side && origin_side;
  }
  ~tls_pair_setup() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
  // Both handshakes on a fresh socket pair: the sessions, or none. With a
  // resume key the origin side resumes the session the one before got
  // (which comes with the first byte the server writes).
  std::pair<tls_outcome, tls_outcome> connect(int fds[2], std::string_view resume_key = {}) {
    tls_outcome served;
    std::thread server([&] {
      served = accept_browser(browser_side.get(), fds[0], "127.0.0.1", leaf.get(), key.get(), 5000);
      if (served.session && !resume_key.empty())
        tls_stream_ops.write(fds[0], served.session.get(), "y", 1);
    });
    tls_outcome client = connect_origin(origin_side.get(), fds[1], "127.0.0.1", 5000, resume_key);
    char byte;
    if (client.session && !resume_key.empty())
      tls_stream_ops.read(fds[1], client.session.get(), &byte, 1);
    server.join();
    return {std::move(served), std::move(client)};
  }
};

tls_pair_setup& pair_setup() {
  static tls_pair_setup setup;
  return setup;
}

// Both handshakes, full; with the argument 1 the origin side resumes (the
// server side, the same context, takes its session back).
void BM_TlsHandshakeBothSides(benchmark::State& state) {
  tls_pair_setup& setup = pair_setup();
  if (!setup.ready) {
    state.SkipWithError("no TLS setup");
    return;
  }
  const std::string_view resume_key = state.range(0) != 0 ? "bench" : "";
  for (auto _ : state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    auto [served, client] = setup.connect(fds, resume_key);
    if (!served.session || !client.session) state.SkipWithError(client.problem.c_str());
    served.session.reset();
    client.session.reset();
    close(fds[0]);
    close(fds[1]);
  }
}
BENCHMARK(BM_TlsHandshakeBothSides)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TlsRequestRoundTrip(benchmark::State& state) {
  tls_pair_setup& setup = pair_setup();
  if (!setup.ready) {
    state.SkipWithError("no TLS setup");
    return;
  }
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  auto [served, client] = setup.connect(fds);
  if (!served.session || !client.session) {
    state.SkipWithError(client.problem.c_str());
    return;
  }
  const std::string request(400, 'q');
  const std::string response(2000, 'r');
  char buffer[4096];
  for (auto _ : state) {
    tls_stream_ops.write(fds[1], client.session.get(), request.data(), request.size());
    std::size_t got = 0;
    while (got < request.size())
      got += static_cast<std::size_t>(
          tls_stream_ops.read(fds[0], served.session.get(), buffer, sizeof buffer));
    tls_stream_ops.write(fds[0], served.session.get(), response.data(), response.size());
    got = 0;
    while (got < response.size())
      got += static_cast<std::size_t>(
          tls_stream_ops.read(fds[1], client.session.get(), buffer, sizeof buffer));
  }
  served.session.reset();
  client.session.reset();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_TlsRequestRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mordane

BENCHMARK_MAIN();
