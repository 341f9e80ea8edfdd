// tests/e2e_capacity_test.cc: one client cannot take the proxy from the others:
// a browser page that holds hundreds of connections to servers that never
// answer, a crowd of silent and slow connections, queued slow senders whose
// time counts from their arrival, connections silent through the kernel's
// deferred wait, and servers that take a request and send nothing.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/browser.h"
#include "tests/support/harness.h"
#include "tests/support/load_support.h"

namespace mordane::e2e {
namespace {

// How soon another client must have its whole answer while the crowd holds
// its connections: the second the proxy promises, with room for a loaded
// machine (before the change such a client waited for as long as the crowd
// stayed, tens of seconds).
constexpr int answer_bound_ms = scaled(3000, 8000);

std::string get_request(const std::string& url) { return "GET " + url + " HTTP/1.0\r\n\r\n"; }

// Servers on 127.0.0.2, 127.0.0.3, ... that accept every connection and
// never send a byte; the connections are held until the servers go.
class silent_hosts {
 public:
  explicit silent_hosts(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string address = "127.0.0." + std::to_string(2 + i);
      unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_in addr = loopback_sockaddr(0, address.c_str());
      socklen_t len = sizeof addr;
      if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd.get(), 1024) != 0 ||
          getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "silent host " << address << ": " << std::strerror(errno);
        return;
      }
      authorities_.push_back(address + ":" + std::to_string(ntohs(addr.sin_port)));
      listeners_.push_back(std::move(fd));
    }
    thread_ = std::thread([this] { hold(); });
  }
  ~silent_hosts() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  silent_hosts(const silent_hosts&) = delete;
  silent_hosts& operator=(const silent_hosts&) = delete;

  const std::vector<std::string>& authorities() const { return authorities_; }
  int accepted() const { return accepted_.load(); }

 private:
  void hold() {
    std::vector<pollfd> watch;
    for (const unique_fd& fd : listeners_) watch.push_back({.fd = fd.get(), .events = POLLIN, .revents = 0});
    while (!stop_.load()) {
      if (::poll(watch.data(), watch.size(), 50) <= 0) continue;
      for (const pollfd& w : watch) {
        if (!(w.revents & POLLIN)) continue;
        for (int fd; (fd = ::accept4(w.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          held_.emplace_back(fd);
          accepted_.fetch_add(1);
        }
      }
    }
  }

  std::vector<unique_fd> listeners_;
  std::vector<std::string> authorities_;
  std::vector<unique_fd> held_;  // the thread's alone
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether a request for path through the proxy gets its whole answer from
// origin within bound_ms of its connect; *got holds what came.
bool answered_within(int port, busy_origin& origin, const std::string& path, int bound_ms,
                     std::string* got) {
  const auto deadline = steady::now() + std::chrono::milliseconds(bound_ms);
  unique_fd client = connect_loopback(port, bound_ms);
  if (client.get() < 0 || !send_bytes(client.get(), get_request(origin.url(path)), bound_ms))
    return false;
  char buf[4096];
  for (;;) {
    const int left = ms_until(deadline);
    if (left == 0) return false;
    const ssize_t n = recv_some(client.get(), buf, sizeof buf, left);
    if (n <= 0) return n == 0 && *got == relayed_response(path_body(path));
    got->append(buf, static_cast<std::size_t>(n));
  }
}

// Waits (bounded by wait_ms) until count() has stopped growing for a second
// and is at least least; the last count.
template <typename F>
int wait_settled(F count, int least) {
  const auto deadline = steady::now() + std::chrono::milliseconds(scaled(30000, 60000));
  int last = count();
  auto since = steady::now();
  while (ms_until(deadline) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int now = count();
    if (now != last) {
      last = now;
      since = steady::now();
    } else if (now >= least && steady::now() - since >= std::chrono::seconds(1)) {
      break;
    }
  }
  return last;
}

class Capacity : public ProxyTest {};

// A page firing 400 fetches at 200 servers that accept and never answer, and
// opening 300 WebSockets to them: Chromium holds every socket it may, and
// another client is still answered.
TEST_F(Capacity, PageHoldingEverySocketOfChromiumLeavesRoomForAnotherClient) {
  if (!loopback_only_network())
    GTEST_SKIP() << "a name lookup could leave this machine; run inside tests/in-netns";
  ASSERT_FALSE(chromium_path().empty()) << "no chromium on PATH, nor $CHROMIUM";
  silent_hosts hosts(200);
  std::string list;
  for (const std::string& authority : hosts.authorities())
    list += (list.empty() ? "'" : ",'") + authority + "'";
  web_site site("127.0.0.1", {});
  ASSERT_TRUE(site.ready());
  site.put({.path = "/crowd.html",
            .body = test_page("var hosts = [" + list + "];\n"
                              "for (var i = 0; i < 400; ++i)\n"
                              "  fetch('http://' + hosts[i % hosts.length] + '/silent/' + i)\n"
                              "    .catch(function () {});\n"
                              "var sockets = [];\n"
                              "for (var j = 0; j < 300; ++j)\n"
                              "  sockets.push(new WebSocket('ws://' + hosts[j % hosts.length] +\n"
                              "                             '/socket/' + j));\n"
                              "report('fired');\n")});
  ASSERT_TRUE(start_proxy({}));
  busy_origin origin;

  // The silent servers never let the page's loads end: Chromium is ended by
  // its PID once the other clients have had their answers.
  std::thread page(
      [&] { run_browser(port, site.url("/crowd.html"), dir, {}, 5000, scaled(15000, 40000)); });
  // The page has opened what it will once the silent servers stop seeing
  // new connections through the proxy.
  const int held = wait_settled([&] { return hosts.accepted(); }, 256);
  RecordProperty("connections_held", std::to_string(held));
  EXPECT_GE(held, 256) << "the page held fewer connections than Chromium allows";
  for (int i = 0; i < 3; ++i) {
    const std::string path = "/meanwhile/" + std::to_string(i);
    std::string got;
    EXPECT_TRUE(answered_within(port, origin, path, answer_bound_ms, &got))
        << "with " << hosts.accepted() << " connections held by the page, got: " << got;
  }
  page.join();
  EXPECT_TRUE(proxy.running()) << log();
}

// 1,000 connections that send nothing and 300 that send their header a byte
// at a time, slower than any request-timeout lets through.
TEST_F(Capacity, SilentAndSlowConnectionsLeaveRoomForAnotherClient) {
  ASSERT_TRUE(start_proxy({}));
  busy_origin origin;
  std::vector<unique_fd> silent;
  for (int i = 0; i < 1000; ++i) {
    silent.push_back(connect_loopback(port));
    ASSERT_TRUE(silent.back().get() >= 0) << std::strerror(errno);
  }
  std::vector<unique_fd> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(connect_loopback(port));
    ASSERT_TRUE(slow.back().get() >= 0) << std::strerror(errno);
  }
  std::atomic<bool> trickling{true};
  const std::string header = get_request(origin.url("/slow"));
  std::thread sender([&] {
    for (std::size_t at = 0; trickling.load() && at + 2 < header.size(); ++at) {
      for (const unique_fd& fd : slow) ::send(fd.get(), header.data() + at, 1, MSG_NOSIGNAL);
      for (int pause = 0; pause < 10 && trickling.load(); ++pause)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Every slow sender has reached the proxy once it serves them all.
  const int serving = wait_settled(
      [&] { return static_cast<int>(children_holding_connections(proxy.pid()).size()); }, 300);
  EXPECT_GE(serving, 300);
  for (int i = 0; i < 3; ++i) {
    const std::string path = "/among-the-crowd/" + std::to_string(i);
    std::string got;
    EXPECT_TRUE(answered_within(port, origin, path, answer_bound_ms, &got)) << got;
  }
  trickling.store(false);
  sender.join();
  EXPECT_TRUE(proxy.running()) << log();
}

// ---------------------------------------------------------------------------
// Time limits that count from a connection's arrival.

class Deadlines : public ProxyTest {};

// Six waves of slow senders for two processes: each is closed request-timeout
// after it arrived, not after it reached a process, so a browser behind them
// waits one request-timeout, not six.
TEST_F(Deadlines, QueuedSlowSendersEndByTheirArrivalTime) {
  constexpr int timeout_s = 3;
  for (const char* model : {"", "fork-per-connection"}) {
    SCOPED_TRACE(*model == '\0' ? "workers" : model);
    ASSERT_TRUE(start_proxy({"max-clients 2", "request-timeout " + std::to_string(timeout_s), model}));
    busy_origin origin;
    std::vector<unique_fd> slow;
    for (int i = 0; i < 12; ++i) {
      slow.push_back(connect_loopback(port));
      ASSERT_TRUE(slow.back().get() >= 0);
      ASSERT_TRUE(send_bytes(slow.back().get(), "G"));  // past the kernel's deferred wait
    }
    // Two request-timeouts: well before the six that waves served one after
    // the other would take.
    std::string got;
    EXPECT_TRUE(answered_within(port, origin, "/behind", 2 * timeout_s * 1000 + answer_bound_ms,
                                &got))
        << got;
    for (unique_fd& fd : slow) {
      const received rest = recv_until_close(fd.get(), wait_ms);
      EXPECT_EQ(rest.bytes, "");
      EXPECT_NE(rest.end, stream_end::idle);
    }
  }
}

// The kernel holds a connection that sends nothing for request-timeout and
// then hands it over anyway: it has had its time and is closed at once,
// without taking the only worker for another request-timeout.
TEST_F(Deadlines, ConnectionSilentThroughTheDeferredWaitIsClosedOnArrival) {
  constexpr int timeout_s = 2;
  ASSERT_TRUE(start_proxy({"max-clients 1", "request-timeout " + std::to_string(timeout_s)}));
  busy_origin origin;
  std::vector<unique_fd> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(connect_loopback(port));
    ASSERT_TRUE(silent.back().get() >= 0);
  }
  // Once the first is closed, the kernel has handed them all over.
  const received first = recv_until_close(silent[0].get(), wait_ms);
  EXPECT_NE(first.end, stream_end::idle);
  // Six of them, each holding the worker for a request-timeout, would keep
  // this browser waiting for ten seconds.
  std::string got;
  EXPECT_TRUE(answered_within(port, origin, "/after-the-silent", timeout_s * 1000 + answer_bound_ms,
                              &got))
      << got;
  for (unique_fd& fd : silent) EXPECT_NE(recv_until_close(fd.get(), wait_ms).end, stream_end::idle);
}

// ---------------------------------------------------------------------------
// Servers that take the request and send nothing.

class ResponseLimits : public ProxyTest {};

TEST_F(ResponseLimits, ServerSilentAfterTheRequestGetsThe503PageAtResponseTimeout) {
  silent_hosts host(1);
  ASSERT_EQ(host.authorities().size(), 1u);
  const std::string authority = host.authorities()[0];
  ASSERT_TRUE(start_proxy({"response-timeout 1"}));
  const std::string reply = fetch_raw(port, get_request("http://" + authority + "/never"));
  EXPECT_EQ(reply, connect_failed_page(authority, std::strerror(ETIMEDOUT)));
  EXPECT_TRUE(wait_for_log(label() + ": no response header from 127.0.0.2 within 1 seconds\n"))
      << log();
  // A tunnel has no response header: a quiet one outlasts response-timeout.
  unique_fd tunnel = connect_loopback(port);
  ASSERT_TRUE(tunnel.get() >= 0);
  ASSERT_EQ(open_tunnel(tunnel.get(), authority), "");
  char byte;
  EXPECT_EQ(recv_some(tunnel.get(), &byte, 1, 2500), -2) << "the quiet tunnel ended";
}

}  // namespace
}  // namespace mordane::e2e
