// tests/e2e_load_test.cc: the proxy in fork mode under load: hundreds of browsers
// at once, a gigabyte relayed over plain HTTP and through tunnels, POST bodies of
// many sizes, every byte checked at both ends; and a listener that neither grows
// nor leaves a child behind. Each test prints one line of what it held; the
// sanitizer build runs smaller counts and says so in that line.
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/filters_support.h"
#include "tests/support/harness.h"
#include "tests/support/load_support.h"

namespace mordane::e2e {
namespace {

// How long a browser here waits for the next byte: long, since 200 browsers
// share two cores in the slowest builds, but bounded.
constexpr int idle_ms = 60000;

const char* const scale_note = sanitizer_build ? " (counts scaled down for the sanitizer build)" : "";

double seconds_since(steady::time_point start) {
  return std::chrono::duration<double>(steady::now() - start).count();
}

// Runs body(i) for every i below count in the given number of threads; each
// thread takes the next i as it becomes free.
void run_spread(int threads, std::uint64_t count, const std::function<void(std::uint64_t)>& body) {
  std::atomic<std::uint64_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::uint64_t i; (i = next.fetch_add(1)) < count;) body(i);
    });
  }
  for (std::thread& t : pool) t.join();
}

// Failures seen by many threads: counted, the first few kept for the message.
struct failure_log {
  std::atomic<std::uint64_t> count{0};
  std::mutex mutex;
  std::vector<std::string> first;

  void add(std::string what) {
    if (count.fetch_add(1) >= 5) return;
    std::lock_guard<std::mutex> lock(mutex);
    first.push_back(std::move(what));
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const std::string& f : first) all += f + "\n";
    return all;
  }
};

std::string shown(std::string_view bytes) {
  return "\"" + std::string(bytes.substr(0, 300)) + (bytes.size() > 300 ? "...\"" : "\"");
}

std::string end_text(stream_end end) {
  switch (end) {
    case stream_end::closed: return "closed";
    case stream_end::reset: return "reset";
    case stream_end::idle: return "no byte for " + std::to_string(idle_ms) + " ms";
  }
  return "?";
}

// A GET through the proxy on a fresh connection; "" when the browser got
// expected and then the end of the stream, else what went wrong.
std::string fetch_expecting(int proxy_port, const std::string& url, const std::string& expected) {
  unique_fd browser = connect_loopback(proxy_port, idle_ms);
  if (browser.get() < 0) return url + ": connect: " + std::strerror(errno);
  if (!send_bytes(browser.get(), "GET " + url + " HTTP/1.0\r\n\r\n", idle_ms))
    return url + ": send: " + std::strerror(errno);
  const received got = recv_until_close(browser.get(), idle_ms);
  if (got.end != stream_end::closed) return url + ": " + end_text(got.end) + " after " + shown(got.bytes);
  if (got.bytes != expected) return url + ": got " + shown(got.bytes);
  return "";
}

// ---------------------------------------------------------------------------
// Large bodies, each checked by the checksums of both ends.

struct body_outcome {
  std::string problem;  // "" when all went well
  std::uint64_t bytes = 0;
};

// The origin streams size bytes of seed to the browser, over plain HTTP or
// through a CONNECT tunnel.
body_outcome download(int proxy_port, busy_origin& origin, bool tunnel, std::uint64_t size,
                      std::uint64_t seed) {
  const std::string what = tunnel ? "tunnel download: " : "http download: ";
  const std::string path = "/bytes/" + std::to_string(size) + "/" + std::to_string(seed);
  unique_fd browser = connect_loopback(proxy_port, idle_ms);
  if (browser.get() < 0) return {.problem = what + "connect: " + std::strerror(errno)};
  std::string expected_header = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n";
  if (tunnel) {
    const std::string refused = open_tunnel(browser.get(), origin.authority(), idle_ms);
    if (!refused.empty()) return {.problem = what + refused};
    if (!send_bytes(browser.get(), "GET " + path + " HTTP/1.0\r\n\r\n", idle_ms))
      return {.problem = what + "send request"};
    expected_header += "\r\n";  // nothing in a tunnel is rewritten
  } else {
    if (!send_bytes(browser.get(), "GET " + origin.url(path) + " HTTP/1.0\r\n\r\n", idle_ms))
      return {.problem = what + "send request"};
    expected_header += "Connection: close\r\n\r\n";
  }
  std::string rest;
  const std::optional<std::string> header = recv_header(browser.get(), &rest, idle_ms);
  if (!header) return {.problem = what + "no response header"};
  if (*header != expected_header) return {.problem = what + "header " + shown(*header)};
  stream_sum sum;
  stream_end end = stream_end::closed;
  const std::uint64_t taken = recv_stream(browser.get(), UINT64_MAX, &sum, rest, idle_ms, &end);
  const std::optional<transfer_record> sent = origin.record(path);
  if (end != stream_end::closed) return {.problem = what + end_text(end) + " after " + std::to_string(taken)};
  if (!sent || !sent->complete) return {.problem = what + "the origin did not send it all"};
  if (taken != size || sent->bytes != size)
    return {.problem = what + "sent " + std::to_string(sent->bytes) + ", got " + std::to_string(taken)};
  if (sum.value() != sent->sum)
    return {.problem = what + "checksum sent " + hex64(sent->sum) + ", got " + hex64(sum.value())};
  return {.problem = "", .bytes = taken};
}

// The browser sends size bytes of seed as a POST body to the origin's sum path,
// over plain HTTP or through a CONNECT tunnel; the origin answers with the count
// and checksum it took.
body_outcome upload(int proxy_port, busy_origin& origin, bool tunnel, const std::string& id,
                    std::uint64_t size, std::uint64_t seed) {
  const std::string what = (tunnel ? "tunnel upload " : "http upload ") + id + ": ";
  const std::string path = "/sum/" + id;
  unique_fd browser = connect_loopback(proxy_port, idle_ms);
  if (browser.get() < 0) return {.problem = what + "connect: " + std::strerror(errno)};
  const std::string header = "Content-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(size) + "\r\n\r\n";
  std::string request;
  if (tunnel) {
    const std::string refused = open_tunnel(browser.get(), origin.authority(), idle_ms);
    if (!refused.empty()) return {.problem = what + refused};
    request = "POST " + path + " HTTP/1.0\r\n" + header;
  } else {
    request = "POST " + origin.url(path) + " HTTP/1.0\r\n" + header;
  }
  // The start of the body goes with the header, as browsers send it.
  stream_sum sum;
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1000));
  const std::string start = stream_piece(seed, 0, first);
  sum.add(start);
  if (!send_bytes(browser.get(), request + start, idle_ms)) return {.problem = what + "send header"};
  std::string rest(256 * 1024, '\0');
  for (std::uint64_t at = first; at < size;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), size - at));
    stream_bytes(seed, at, rest.data(), take);
    sum.add(rest.data(), take);
    if (!send_bytes(browser.get(), rest.data(), take, idle_ms))
      return {.problem = what + "send body at " + std::to_string(at) + ": " + std::strerror(errno)};
    at += take;
  }
  const received answer = recv_until_close(browser.get(), idle_ms);
  const std::string report = body_report(size, sum.value());
  const std::string expected = tunnel ? response_with(report) : relayed_response(report);
  if (answer.end != stream_end::closed || answer.bytes != expected)
    return {.problem = what + end_text(answer.end) + " after " + shown(answer.bytes) +
                       ", expected " + shown(expected)};
  const std::optional<transfer_record> seen = origin.record(path);
  if (!seen || seen->bytes != size || seen->sum != sum.value())
    return {.problem = what + "the origin recorded something else"};
  return {.problem = "", .bytes = size};
}

class Load : public ProxyTest {};

TEST_F(Load, ManyBrowsersLargeBodiesAndUploadsLoseNothing) {
  ASSERT_TRUE(start_proxy({}));
  busy_origin origin;
  ASSERT_GT(origin.port(), 0);
  const auto started = steady::now();

  // Many browsers at once, each request on its own connection and answered by
  // its own number, so that a mixed-up answer shows.
  const int browsers = 200;
  const std::uint64_t requests = scaled<std::uint64_t>(20000, 2000);
  failure_log request_failures;
  run_spread(browsers, requests, [&](std::uint64_t k) {
    const std::string problem =
        fetch_expecting(port, origin.url("/n/" + std::to_string(k)),
                        relayed_response(path_body("/n/" + std::to_string(k))));
    if (!problem.empty()) request_failures.add(problem);
  });
  const double request_seconds = seconds_since(started);
  EXPECT_EQ(request_failures.count.load(), 0u) << request_failures.text();

  // One large body each way: origin to browser over plain HTTP and through a
  // tunnel, browser to origin through a tunnel; all three at once.
  const std::uint64_t large = scaled<std::uint64_t>(1024, 64) * mib;
  const auto large_started = steady::now();
  body_outcome large_bodies[3];
  {
    std::thread http_down([&] { large_bodies[0] = download(port, origin, false, large, 1); });
    std::thread tunnel_down([&] { large_bodies[1] = download(port, origin, true, large, 2); });
    std::thread tunnel_up([&] { large_bodies[2] = upload(port, origin, true, "tunnel", large, 3); });
    http_down.join();
    tunnel_down.join();
    tunnel_up.join();
  }
  const double large_seconds = seconds_since(large_started);
  std::uint64_t large_failures = 0;
  for (const body_outcome& b : large_bodies) {
    EXPECT_EQ(b.problem, "");
    if (!b.problem.empty()) ++large_failures;
  }

  // POST bodies of random sizes from nothing to 4 MiB, a fixed seed choosing
  // them: every size class, the 5120-byte read boundaries included.
  const int posts = scaled(400, 60);
  std::vector<std::uint64_t> sizes;
  std::mt19937_64 pick(20260522);
  for (int i = 0; i < posts; ++i) {
    const int bits = static_cast<int>(pick() % 23);
    sizes.push_back(pick() % ((std::uint64_t{1} << bits) + 1));
  }
  sizes[0] = 0;
  sizes[1] = 5120;
  sizes[2] = 5121;
  failure_log post_failures;
  std::atomic<std::uint64_t> post_bytes{0};
  const auto posts_started = steady::now();
  run_spread(32, sizes.size(), [&](std::uint64_t i) {
    const body_outcome b = upload(port, origin, false, "post" + std::to_string(i), sizes[i], 1000 + i);
    if (!b.problem.empty()) post_failures.add(b.problem);
    post_bytes.fetch_add(b.bytes);
  });
  const double post_seconds = seconds_since(posts_started);
  EXPECT_EQ(post_failures.count.load(), 0u) << post_failures.text();
  EXPECT_TRUE(proxy.running()) << log();

  const std::uint64_t errors = request_failures.count + large_failures + post_failures.count;
  const double large_mib = static_cast<double>(3 * large) / mib;
  char line[1024];
  std::snprintf(line, sizeof line,
                "load: %d browsers at once, %" PRIu64 " requests in %.1f s (%.0f/s); "
                "3 bodies of %" PRIu64 " MiB (http down, tunnel down, tunnel up) in %.1f s (%.0f MiB/s); "
                "%d POST bodies, %.1f MiB in %.1f s; %" PRIu64 " connections at the origin; "
                "%" PRIu64 " errors; %.1f s in all%s\n",
                browsers, requests, request_seconds, static_cast<double>(requests) / request_seconds,
                large / mib, large_seconds, large_mib / large_seconds, posts,
                static_cast<double>(post_bytes.load()) / mib, post_seconds, origin.connections(), errors,
                seconds_since(started), scale_note);
  std::fputs(line, stdout);
  std::fflush(stdout);
  RecordProperty("load", line);
}

// ---------------------------------------------------------------------------
// The listener over many connections while its blockfile keeps changing.

// The blockfile of a round: fifty lines, one of which names the round, so that
// each rewrite is a real new version.
std::string churn_rules(int round) {
  std::string text;
  for (int i = 0; i < 49; ++i)
    text += "ads" + std::to_string(i) + ".invalid/(banner|pop)[0-9]*/" + std::to_string(round) + "\n";
  text += "127.0.0.1/round-" + std::to_string(round) + "/\n";
  return text;
}

// The sanitizer keeps freed blocks in a quarantine of 256 MiB before it hands
// them out again, which would look like growth: while it lives, the programs
// started get a quarantine of 1 MiB.
class small_quarantine {
 public:
  small_quarantine() {
    if (!sanitizer_build) return;
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options) saved_ = options;
    const std::string changed =
        (saved_ ? *saved_ + ":" : std::string()) + "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
    setenv("ASAN_OPTIONS", changed.c_str(), 1);
  }
  ~small_quarantine() {
    if (!sanitizer_build) return;
    if (saved_) {
      setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }
  small_quarantine(const small_quarantine&) = delete;
  small_quarantine& operator=(const small_quarantine&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST_F(Load, ListenerNeitherGrowsNorKeepsChildren) {
  const std::string blockfile = dir.file("blockfile");
  ASSERT_TRUE(replace_file(blockfile, churn_rules(0)));
  {
    const small_quarantine quarantine;
    ASSERT_TRUE(start_proxy({"blockfile " + blockfile}));
  }
  busy_origin origin;
  ASSERT_GT(origin.port(), 0);

  const std::uint64_t connections = scaled<std::uint64_t>(10000, 2000);
  const std::uint64_t warm_up = scaled<std::uint64_t>(500, 200);
  const std::uint64_t rewrite_every = 50;
  const long bound_kib = 4096;

  std::atomic<std::uint64_t> done{0};
  std::atomic<int> round{0};
  std::optional<long> after_warm_up;
  failure_log failures;
  std::mutex churn;
  run_spread(32, connections, [&](std::uint64_t k) {
    const std::string problem =
        fetch_expecting(port, origin.url("/n/" + std::to_string(k)),
                        relayed_response(path_body("/n/" + std::to_string(k))));
    if (!problem.empty()) failures.add(problem);
    const std::uint64_t finished = done.fetch_add(1) + 1;
    if (finished == warm_up) after_warm_up = resident_kib(proxy.pid());
    if (finished % rewrite_every == 0) {
      std::lock_guard<std::mutex> lock(churn);
      if (!replace_file(blockfile, churn_rules(++round))) failures.add("cannot rewrite the blockfile");
    }
  });
  const std::optional<long> at_end = resident_kib(proxy.pid());
  EXPECT_EQ(failures.count.load(), 0u) << failures.text();

  // No child outlives its connection: every one has ended and been reaped.
  // Workers stay, but none holds a connection, and there are about as many
  // as connections ran at once: a browser's next connection can come before
  // the worker of its last one has said it is free (a new one is started
  // then), but a worker whose return is lost would be replaced on every
  // connection, thousands of them.
  const std::vector<pid_t> left = wait_connections_finished(proxy.pid(), scaled(10000, 30000));
  EXPECT_TRUE(left.empty()) << left.size() << " children of the listener still serve, the first "
                            << (left.empty() ? 0 : left[0]);
  EXPECT_LE(children_of(proxy.pid()).size(), 2 * 32u);

  // The last rewrite is in force: the listener read every version.
  const std::string last = "/round-" + std::to_string(round.load()) + "/x";
  const std::string reply = fetch_raw(port, "GET " + origin.url(last) + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.0 202 Request for blocked URL\n", 0), 0u) << reply;
  EXPECT_TRUE(proxy.running()) << log();

  ASSERT_TRUE(after_warm_up && at_end) << "no VmRSS for the listener";
  EXPECT_LE(*at_end - *after_warm_up, bound_kib)
      << "KiB after " << warm_up << " connections: " << *after_warm_up << ", after " << connections
      << ": " << *at_end;
  char line[512];
  std::snprintf(line, sizeof line,
                "listener: %" PRIu64 " connections, %d blockfile rewrites, %" PRIu64
                " errors; VmRSS %ld KiB after %" PRIu64 ", %ld KiB after %" PRIu64
                " (bound %ld KiB); %zu children left%s\n",
                connections, round.load(), failures.count.load(), *after_warm_up, warm_up, *at_end,
                connections, bound_kib, left.size(), scale_note);
  std::fputs(line, stdout);
  std::fflush(stdout);
  RecordProperty("listener", line);
}

}  // namespace
}  // namespace mordane::e2e
