// tests/e2e_socks_test.cc: the forwardfile's routes through real SOCKS servers
// (danted, ssh -D) and a real parent proxy (tinyproxy), and the pages a browser
// gets when the SOCKS server refuses, closes or answers oddly.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/peers.h"

namespace mordane::e2e {
namespace {

// A SOCKS server played by the test: on each connection it reads one SOCKS4 or
// SOCKS4A request, records it, writes the reply pieces (pausing between them so
// that each arrives on its own) and closes.
class scripted_socks {
 public:
  scripted_socks(std::vector<std::string> pieces, int pause_ms)
      : pieces_(std::move(pieces)), pause_ms_(pause_ms) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "scripted SOCKS server: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~scripted_socks() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  scripted_socks(const scripted_socks&) = delete;
  scripted_socks& operator=(const scripted_socks&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Waits at most 10 s for fd, giving up early when the test is over.
  bool readable(int fd) {
    for (int waited = 0; waited < wait_ms && !stop_.load(); waited += 50) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 50) != 0) return true;
    }
    return false;
  }
  // A request is complete after its user id and, when the address is 0.0.0.x
  // with x not 0 (SOCKS4A), after the host name too.
  static bool complete(const std::string& r) {
    if (r.size() < 9) return false;
    const size_t user_end = r.find('\0', 8);
    if (user_end == std::string::npos) return false;
    const bool by_name = r[4] == 0 && r[5] == 0 && r[6] == 0 && r[7] != 0;
    return !by_name || r.find('\0', user_end + 1) != std::string::npos;
  }
  void serve() {
    while (!stop_.load()) {
      if (!readable(listen_fd_)) continue;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string request;
      char buffer[1024];
      while (!complete(request) && readable(fd)) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      for (size_t i = 0; i < pieces_.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
        if (send(fd, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL) < 0) break;
      }
      // Wait for the proxy to hang up, so that a reply is never cut short by a reset.
      while (readable(fd) && read(fd, buffer, sizeof buffer) > 0) {
      }
      close(fd);
    }
  }

  std::vector<std::string> pieces_;
  int pause_ms_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// An 8-byte SOCKS4 reply with the given status.
std::string socks_reply(int status) {
  return std::string{0, static_cast<char>(status), 0, 0, 0, 0, 0, 0};
}

const char not_found_head[] = "HTTP/1.0 404 Non-existent domain\n";
const char failed_head[] = "HTTP/1.0 503 Connect failed\n";

class SocksRoutes : public ProxyTest {
 protected:
  // Starts the proxy with a forwardfile of these lines.
  ::testing::AssertionResult start_with_routes(const std::string& lines) {
    const std::string forwardfile = dir.file("forwardfile");
    if (!write_file(forwardfile, lines)) return ::testing::AssertionFailure() << "forwardfile";
    return start_proxy({"forwardfile " + forwardfile});
  }
  // The body fetched with curl through the proxy; a failure names curl's status.
  std::string fetch(const std::string& url) {
    const run_result got = run_curl(port, {url}, dir);
    EXPECT_EQ(got.status, 0) << url << ": " << got.err << "\nproxy log:\n" << log();
    return got.out;
  }
  // Everything the proxy answers to a plain GET of url.
  std::string answer(const std::string& url) {
    return e2e::fetch_raw(port, "GET " + url + " HTTP/1.0\r\n\r\n");
  }
};

TEST_F(SocksRoutes, Socks4AndSocksRoutesGoThroughDanted) {
  origin_server origin({.pieces = {ok_response("through danted")}});
  peers::danted_server four, plain;
  ASSERT_TRUE(four.start()) << four.error();
  ASSERT_TRUE(plain.start()) << plain.error();
  ASSERT_TRUE(start_with_routes("/four/ . socks4 " + four.address() + "\n" +
                                "/plain/ . socks " + plain.address() + "\n"));

  EXPECT_EQ(fetch(origin.url("/four/a")), "through danted");
  EXPECT_EQ(fetch(origin.url("/plain/b")), "through danted");
  const std::vector<std::string> reached = {origin.authority()};
  EXPECT_EQ(four.targets(), reached) << four.log_text();
  EXPECT_EQ(plain.targets(), reached) << plain.log_text();
  EXPECT_EQ(origin.request(0).rfind("GET /four/a HTTP/1.1\r\n", 0), 0u) << origin.request(0);
  EXPECT_EQ(origin.request(1).rfind("GET /plain/b HTTP/1.1\r\n", 0), 0u) << origin.request(1);
}

TEST_F(SocksRoutes, Socks4AndSocks4ARoutesGoThroughSshDynamicForwarding) {
  origin_server origin({.pieces = {ok_response("through ssh")}});
  peers::ssh_socks_server ssh;
  ASSERT_TRUE(ssh.start()) << ssh.error();
  ASSERT_TRUE(start_with_routes("/four/ . socks4 " + ssh.address() + "\n" +
                                "/foura/ . socks4a " + ssh.address() + "\n"));
  const std::string port_text = std::to_string(origin.port());

  // SOCKS4 carries the address the proxy looked up; SOCKS4A the name as written.
  EXPECT_EQ(fetch("http://localhost:" + port_text + "/four/a"), "through ssh");
  EXPECT_EQ(fetch("http://localhost:" + port_text + "/foura/b"), "through ssh");
  EXPECT_EQ(ssh.targets(),
            (std::vector<std::string>{"127.0.0.1:" + port_text, "localhost:" + port_text}))
      << ssh.log_text();
  EXPECT_EQ(origin.request(0).rfind("GET /four/a HTTP/1.1\r\n", 0), 0u) << origin.request(0);
  EXPECT_EQ(origin.request(1).rfind("GET /foura/b HTTP/1.1\r\n", 0), 0u) << origin.request(1);
}

TEST_F(SocksRoutes, ParentProxyReceivesTheAbsoluteRequestLine) {
  origin_server origin({.pieces = {ok_response("through the parent")}});
  peers::tinyproxy_server parent;
  ASSERT_TRUE(parent.start()) << parent.error();
  ASSERT_TRUE(start_with_routes("/ " + parent.address() + " . .\n"));

  EXPECT_EQ(fetch(origin.url("/p/x?q=1")), "through the parent");
  EXPECT_EQ(parent.request_lines(),
            std::vector<std::string>{"GET " + origin.url("/p/x?q=1") + " HTTP/1.1"})
      << parent.log_text();
}

TEST_F(SocksRoutes, ParentProxyBehindASocksServer) {
  origin_server origin({.pieces = {ok_response("parent behind socks")}});
  peers::tinyproxy_server parent;
  peers::danted_server danted;
  peers::ssh_socks_server ssh;
  ASSERT_TRUE(parent.start()) << parent.error();
  ASSERT_TRUE(danted.start()) << danted.error();
  ASSERT_TRUE(ssh.start()) << ssh.error();
  ASSERT_TRUE(start_with_routes("/four/ " + parent.address() + " socks4 " + danted.address() +
                                "\n/foura/ " + parent.address() + " socks4a " + ssh.address() +
                                "\n"));

  // The SOCKS server is asked for the parent, never for the origin.
  EXPECT_EQ(fetch(origin.url("/four/x")), "parent behind socks");
  EXPECT_EQ(danted.targets(), std::vector<std::string>{parent.address()}) << danted.log_text();
  EXPECT_EQ(fetch(origin.url("/foura/y")), "parent behind socks");
  EXPECT_EQ(ssh.targets(), std::vector<std::string>{parent.address()}) << ssh.log_text();
  EXPECT_EQ(parent.request_lines(),
            (std::vector<std::string>{"GET " + origin.url("/four/x") + " HTTP/1.1",
                                      "GET " + origin.url("/foura/y") + " HTTP/1.1"}))
      << parent.log_text();
}

TEST_F(SocksRoutes, DantedRefusalGivesTheNonExistentDomainPage) {
  origin_server origin({.pieces = {ok_response("never")}});
  peers::danted_server danted;
  ASSERT_TRUE(danted.start({.blocked_ports = {origin.port()}})) << danted.error();
  ASSERT_TRUE(start_with_routes("/ . socks4 " + danted.address() + "\n"));

  const std::string page = answer(origin.url("/refused"));
  EXPECT_EQ(page.rfind(not_found_head, 0), 0u) << page;
  EXPECT_NE(page.find("No such domain: 127.0.0.1\n"), std::string::npos) << page;
  EXPECT_NE(danted.log_text().find("block("), std::string::npos) << danted.log_text();
  EXPECT_TRUE(origin.requests().empty());
}

TEST_F(SocksRoutes, SshClosingWithoutReplyGivesTheConnectFailedPage) {
  peers::ssh_socks_server ssh;
  ASSERT_TRUE(ssh.start()) << ssh.error();
  ASSERT_TRUE(start_with_routes("/ . socks4 " + ssh.address() + "\n"));
  const refused_port nobody;
  const std::string closed = nobody.authority();

  const std::string page = answer("http://" + closed + "/nobody-listens");
  EXPECT_EQ(page.rfind(failed_head, 0), 0u) << page;
  EXPECT_NE(page.find("TCP connection to '" + closed + "' failed: "), std::string::npos) << page;
  EXPECT_EQ(ssh.targets(), std::vector<std::string>{closed}) << ssh.log_text();
}

TEST_F(SocksRoutes, OtherRefusalsGiveTheConnectFailedPage) {
  struct refusal {
    const char* route;  // the path prefix and protocol in the forwardfile
    const char* proto;
    std::vector<std::string> pieces;
    const char* error_text;  // in the page, or nullptr when any text will do
  };
  const refusal cases[] = {
      {"/s92/", "socks4", {socks_reply(92)}, "Permission denied"},
      {"/s93/", "socks4", {socks_reply(93)}, "Permission denied"},
      {"/s4a93/", "socks4a", {socks_reply(93)}, "Permission denied"},
      {"/s17/", "socks4", {socks_reply(17)}, "No such file or directory"},
  };
  std::vector<std::unique_ptr<scripted_socks>> servers;
  std::string routes;
  for (const refusal& c : cases) {
    servers.push_back(std::make_unique<scripted_socks>(c.pieces, 300));
    routes += std::string(c.route) + " . " + c.proto + " " + servers.back()->address() + "\n";
  }
  ASSERT_TRUE(start_with_routes(routes));
  origin_server origin({.pieces = {ok_response("never")}});
  const std::string port_bytes = {static_cast<char>(origin.port() >> 8),
                                  static_cast<char>(origin.port() & 0xff)};

  for (size_t i = 0; i < std::size(cases); ++i) {
    const refusal& c = cases[i];
    SCOPED_TRACE(c.route);
    const std::string page = answer(origin.url(std::string(c.route) + "x"));
    EXPECT_EQ(page.rfind(failed_head, 0), 0u) << page;
    const std::string failed = "TCP connection to '" + origin.authority() + "' failed: ";
    EXPECT_NE(page.find(failed + (c.error_text ? c.error_text + std::string(".") : "")),
              std::string::npos)
        << page;
    const std::vector<std::string> got = servers[i]->requests();
    ASSERT_EQ(got.size(), 1u);
    const std::string expected =
        std::string{4, 1} + port_bytes +
        (std::string(c.proto) == "socks4a"
             ? std::string{0, 0, 0, 1} + "anonymous" + '\0' + "127.0.0.1" + '\0'
             : std::string{127, 0, 0, 1} + std::string("anonymous", 10));
    EXPECT_EQ(got[0], expected);
  }
  EXPECT_TRUE(origin.requests().empty());
}

// A granted reply that the network splits is read to its end: the request
// goes through.
TEST_F(SocksRoutes, GrantedReplyInTwoPiecesConnects) {
  const std::string granted = socks_reply(90);
  origin_server origin({.pieces = {ok_response("never")}});
  // The scripted server hands on nothing: the destination's answer stands in
  // the script behind the reply.
  scripted_socks socks({granted.substr(0, 4), granted.substr(4) + ok_response("through")}, 300);
  ASSERT_TRUE(start_with_routes("/ . socks4 " + socks.address() + "\n"));
  const std::string expected =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
      "Connection: close\r\n\r\nthrough";
  // The script keeps its end open until the proxy hangs up.
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.send("GET " + origin.url("/split") + " HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(browser.read_exactly(expected.size()), expected);
}

}  // namespace
}  // namespace mordane::e2e
