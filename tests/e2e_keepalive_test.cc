// tests/e2e_keepalive_test.cc: persistent connections. Real clients (curl with
// several URLs, Python's http.client, wrk) and a raw browser keep one
// connection to the proxy; each request on it is parsed and filtered on its
// own (pipelined pairs with a blocked or untrusted one, another host with its
// own route and access check, a rule file changed in between, the isolation
// table); the framings the proxy refuses end the connection with the 400
// reply and never reach a server; responses whose end is not known end the
// browser's connection; server connections are reused only while requests go
// the same way; a 101 answer makes a tunnel; idle connections give their
// process up to new browsers and end after keep-alive-timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/filters_support.h"
#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

using steady = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever", and because the wait
// loops below test for exactly 0 to see that time is up. The cast cuts fractions, so 0.8 ms left
// already counts as expired.
int ms_left(steady::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One read of what fd has within the deadline, appended to into; 0 at the
// peer's end, -1 on failure or time-out.
long read_into(int fd, std::string& into, steady::time_point deadline) {
  // A time-out and a poll error both give -1, so a caller can tell them from the peer's end (0),
  // but not from each other.
  pollfd side = {.fd = fd, .events = POLLIN, .revents = 0};
  if (poll(&side, 1, ms_left(deadline)) <= 0) return -1;
  char block[65536];
  // After poll reported the fd this read returns with what is there, up to 65536 bytes. Anything
  // beyond that stays in the socket for the next call, so callers must loop until they have a
  // whole request.
  const ssize_t n = read(fd, block, sizeof block);
  if (n > 0) into.append(block, static_cast<std::size_t>(n));
  return n;
}

// Loops because send may take part of the bytes. MSG_NOSIGNAL turns a write to a closed peer into
// an error return; without it SIGPIPE would end the whole test process. Empty input counts as
// written and returns true without touching the socket.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Where the request that begins bytes ends (its header, and a Content-Length
// or chunked body), or npos while it is not complete.
std::size_t request_length(const std::string& bytes) {
  const std::size_t header_end = bytes.find("\r\n\r\n");
  if (header_end == std::string::npos) return std::string::npos;
  // Keeps the CRLF that ends the last header line (hence + 2), so the searches below, which expect
  // a CRLF after the value, also match when the field they look for comes last.
  const std::string header = bytes.substr(0, header_end + 2);
  std::string lower;
  // Lower-casing keeps the length, so a position found in lower is valid in header and bytes too.
  for (const char c : header) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t body = header_end + 4;
  if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    // The search begins at the CRLF of the blank line, so an empty chunked body, "0\r\n\r\n" right
    // behind the header, matches as well. The pattern is 7 bytes long, which gives last + 7 as the
    // end. A body that closes with trailer fields does not match; the chunked bodies sent to this
    // origin have none.
    const std::size_t last = bytes.find("\r\n0\r\n\r\n", header_end + 2);
    return last == std::string::npos ? std::string::npos : last + 7;
  }
  const std::size_t length_at = lower.find("\r\ncontent-length: ");
  if (length_at == std::string::npos) return body;
  // 18 is the length of "\r\ncontent-length: ", so the number starts there, and stoul stops at the
  // CR behind it. With a header of 60 bytes and a length of 5 the request is complete once 65
  // bytes are there; until then the result is npos and the caller reads on.
  const std::size_t length = std::stoul(header.substr(length_at + 18));
  return bytes.size() >= body + length ? body + length : std::string::npos;
}

// An origin that keeps its connections: on each, one request after the
// other is read and answered with what the responder gives it. Records every
// request with the number of the connection it came on (0 for the first).
class persistent_origin {
 public:
  // The flags are looked at after bytes has been written, close_after first: an answer that sets
  // both ends the connection and never echoes. With neither set, serve goes on to the next
  // request.
  struct answer {
    std::string bytes;
    bool close_after = false;  // the connection ends after this answer
    bool echo_after = false;   // from here on every byte is sent back (a switched protocol)
  };
  using responder = std::function<answer(const std::string& request)>;
  // bytes holds the request as it arrived here, header and body, after the proxy's own changes to
  // the header. Tests can therefore compare it byte for byte with what they expect the proxy to
  // send.
  struct seen {
    int connection;
    std::string bytes;
  };

  // The port is left at 0, so the system picks a free one and port_ is read back from the bound
  // socket. The socket listens before the constructor returns, so a connection made right away
  // waits in the backlog even if the accepting thread has not run yet.
  explicit persistent_origin(responder respond) : respond_(std::move(respond)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 64);
    port_ = support::bound_port(listen_fd_);
    accepter_ = std::thread([this] { accept_all(); });
  }
  // The order matters. The accepting thread is joined first because it appends to serving_, which
  // the loop then walks; the listening socket is closed last because that thread polls it. Each
  // loop checks stop_ again after at most one short poll when idle, so the joins end by
  // themselves.
  ~persistent_origin() {
    stop_ = true;
    accepter_.join();
    for (std::thread& t : serving_) t.join();
    close(listen_fd_);
  }
  // The threads hold this, so the object has to stay where it was built.
  persistent_origin(const persistent_origin&) = delete;
  persistent_origin& operator=(const persistent_origin&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy made under the lock, so a test can walk the list while connections still add to
  // it. Successive calls may give lists of different length.
  std::vector<seen> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  int connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  // Waits (bounded) until count requests came.
  bool wait_requests(std::size_t count) {
    // A request is recorded before it is answered, so success here does not mean that the answer
    // has been written. It also says nothing about further requests: tests that expect none pause
    // first and then compare the exact count.
    const auto deadline = steady::now() + std::chrono::milliseconds(wait_ms);
    while (requests().size() < count) {
      if (ms_left(deadline) == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits (bounded) until every connection it served has ended.
  bool wait_all_closed() {
    const auto deadline = steady::now() + std::chrono::milliseconds(wait_ms);
    // The count is also 0 before the first connection is accepted, so call this after a response
    // from the origin has been read; otherwise it may return true at once.
    while (open_ > 0) {
      if (ms_left(deadline) == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void accept_all() {
    while (!stop_) {
      // The 50 ms limit is what lets the loop notice stop_ when nobody connects; accept4 alone
      // could block the destructor for ever.
      pollfd side = {.fd = listen_fd_, .events = POLLIN, .revents = 0};
      if (poll(&side, 1, 50) <= 0) continue;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int number;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The old value becomes the number, so the first connection is 0 while connections_ is the
        // total ever accepted. It never goes down, which is how tests tell a reused server
        // connection from a new one.
        number = connections_++;
      }
      // Counted before the thread starts. If serve did this itself, wait_all_closed could see 0
      // between the accept and the thread's first step and report a live connection as ended.
      ++open_;
      serving_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }
  // bytes carries over what was read beyond the current request, so pipelined requests are taken
  // from it one by one without another read. Reads wait at most 100 ms, which keeps stop_ in view;
  // a time-out merely starts another round.
  void serve(int fd, int number) {
    std::string bytes;
    bool echo = false;
    while (!stop_) {
      const auto deadline = steady::now() + std::chrono::milliseconds(100);
      if (echo) {
        // What came in behind the switching request is still in bytes and goes back first, so the
        // echo keeps the order in which the data was sent. On later rounds bytes is empty and
        // fresh reads are echoed.
        if (!bytes.empty() && !write_all(fd, bytes)) break;
        bytes.clear();
        std::string got;
        const long n = read_into(fd, got, deadline);
        if (n == 0 || (n > 0 && !write_all(fd, got))) break;
        continue;
      }
      const std::size_t length = request_length(bytes);
      if (length == std::string::npos) {
        // The peer's end leaves the loop, and a half-received request is dropped unrecorded. A
        // result of -1 is treated as "nothing yet" and tried again.
        if (read_into(fd, bytes, deadline) == 0) break;
        continue;
      }
      const std::string request = bytes.substr(0, length);
      bytes.erase(0, length);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the answer is sent, so once a browser holds a relayed answer its request
        // is already in the list. Tests that have read the full reply rely on this when they call
        // requests() without waiting.
        seen_.push_back({number, request});
      }
      // Called outside the lock and on the connection's own thread, so a responder may run on
      // several threads at once and must not change shared state without its own locking.
      const answer a = respond_(request);
      if (!write_all(fd, a.bytes) || a.close_after) break;
      echo = a.echo_after;
    }
    close(fd);
    // Lowered after close, so when wait_all_closed succeeds the sockets are really closed and not
    // merely about to be.
    --open_;
  }

  responder respond_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  // Guards seen_ and connections_, which the serving and accepting threads write and the tests
  // read. stop_ and open_ are atomic and are used without it.
  std::mutex mutex_;
  std::vector<seen> seen_;
  int connections_ = 0;
  std::thread accepter_;
  // Appended to by the accepting thread alone and walked by the destructor after that thread is
  // joined, so it needs no lock. Finished threads stay here until then.
  std::vector<std::thread> serving_;
};

// An HTTP/1.1 answer whose body is the request's path, with its length.
persistent_origin::answer path_answer(const std::string& request) {
  const std::size_t start = request.find(' ') + 1;
  std::string path = request.substr(start, request.find(' ', start) - start);
  const std::size_t scheme = path.find("://");
  if (scheme != std::string::npos) path.erase(0, path.find('/', scheme + 3));
  return {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                   "\r\n\r\n" + path};
}

// What the browser gets for path_answer through the proxy, keeping or closing.
std::string relayed_path(std::string_view path, bool keeps = true) {
  // Tests compare whole replies with this, so the order counts: the proxy's Connection line comes
  // last in the header. For "/c" with keeps false that is Content-Length: 2, then Connection:
  // close, the blank line and "/c".
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\nConnection: " +
         (keeps ? "keep-alive" : "close") + "\r\n\r\n" + std::string(path);
}

// Each line in headers must bring its own CRLF; the one added here is the blank line that ends the
// header. No Host line is added, since the absolute URL names the server.
std::string get11(const std::string& url, const std::string& headers = "") {
  return "GET " + url + " HTTP/1.1\r\n" + headers + "\r\n";
}

// The request line of what the origin saw.
std::string first_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// The proxy's own page has an HTTP/1.0 status line ended by a bare LF, which sets it apart from a
// relayed answer. The reply to an untrusted request shares the 202 but is matched by "HTTP/1.0 202
// " alone.
bool is_blocked(const std::string& reply) {
  return reply.rfind("HTTP/1.0 202 Request for blocked URL\n", 0) == 0;
}

class KeepAlive : public ProxyTest {};

// ---------------------------------------------------------------------------
// Real clients on one connection.

TEST_F(KeepAlive, CurlWithSeveralUrlsKeepsOneConnectionAndTheServerOne) {
  ASSERT_TRUE(start_proxy({"debug 2"}));
  persistent_origin origin(path_answer);
  const run_result r = run_curl(
      port, {"-w", "|%{num_connects}", origin.url("/a"), origin.url("/b"), origin.url("/c")}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // curl counts the connections it opened: one for the first URL, none after.
  EXPECT_EQ(r.out, "/a|1/b|0/c|0");
  const std::vector<persistent_origin::seen> seen = origin.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    SCOPED_TRACE(s.bytes);
    EXPECT_EQ(s.connection, 0) << "the server connection was not reused";
    // The pattern runs into the blank line, so it also checks that the proxy puts its Connection
    // line last.
    EXPECT_NE(s.bytes.find("\r\nConnection: keep-alive\r\n\r\n"), std::string::npos);
    EXPECT_EQ(s.bytes.find("Proxy-Connection"), std::string::npos);
  }
  EXPECT_EQ(first_line(seen[2].bytes), "GET /c HTTP/1.1");
  EXPECT_TRUE(wait_for_log("reused\n")) << log();
}

// keep-alive 0, the reference: one request per connection, both sides told
// to close, and what the browser sends behind its request dropped.
TEST_F(KeepAlive, KeepAliveZeroServesOneRequestPerConnection) {
  ASSERT_TRUE(start_proxy({"keep-alive 0"}));
  // A server that closes when asked to: the response ends with its close.
  persistent_origin origin([](const std::string& request) {
    persistent_origin::answer a = path_answer(request);
    a.close_after = request.find("\r\nConnection: close\r\n") != std::string::npos;
    return a;
  });
  const run_result r = run_curl(
      port, {"-w", "|%{num_connects}", origin.url("/a"), origin.url("/b")}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/a|1/b|1");
  // A pipelined second request never reaches a server.
  const std::string got = fetch_raw(port, get11(origin.url("/c")) + get11(origin.url("/d")));
  EXPECT_EQ(got, relayed_path("/c", false));
  ASSERT_TRUE(origin.wait_requests(3));
  // wait_requests returns as soon as the third request is there. The pause gives a wrongly
  // forwarded /d time to arrive, so that the exact count below would catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<persistent_origin::seen> seen = origin.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    SCOPED_TRACE(s.bytes);
    EXPECT_NE(s.bytes.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
  }
  EXPECT_EQ(origin.connections(), 3);
}

TEST_F(KeepAlive, PythonHttpClientKeepsItsConnection) {
  ASSERT_TRUE(start_proxy({}));
  persistent_origin origin(path_answer);
  // http.client opens a new connection silently when the old one was closed, so three good answers
  // alone would prove nothing. The script keeps the socket object from the first answer and prints
  // whether the last request still used that same object. Each body is read to its end because the
  // next request may not start before that.
  const std::string script =
      "import http.client, sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
      "out = []\n"
      "for path in ['/one', '/two', '/three']:\n"
      "    c.request('GET', sys.argv[2] + path)\n"
      "    r = c.getresponse()\n"
      "    out.append(r.read().decode() + ':' + str(r.getheader('Connection')))\n"
      "    if path == '/one': sock = c.sock\n"
      "out.append(str(c.sock is sock))\n"
      "print(' '.join(out))\n";
  write_file(dir.file("client.py"), script);
  const run_result r =
      run_to_completion(command{.path = "",
                                .argv = {"python3", dir.file("client.py"), std::to_string(port),
                                         "http://127.0.0.1:" + std::to_string(origin.port())}},
                        dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/one:keep-alive /two:keep-alive /three:keep-alive True\n");
  EXPECT_EQ(origin.connections(), 1);
}

TEST_F(KeepAlive, WrkKeepsItsConnectionsAndEveryRequestIsAnswered) {
  ASSERT_TRUE(start_proxy({"debug 2"}));
  persistent_origin origin(path_answer);
  // wrk asks the proxy for the absolute URL on connections it keeps.
  write_file(dir.file("proxy.lua"), "wrk.path = \"" + origin.url("/w") + "\"\n");
  const run_result r = run_to_completion(
      command{.path = "",
              .argv = {"wrk", "-t1", "-c2", "-d1s", "-s", dir.file("proxy.lua"),
                       "http://127.0.0.1:" + std::to_string(port) + "/"}},
      dir, 20000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Non-2xx"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Socket errors"), std::string::npos) << r.out;
  // Many requests; a server connection for each browser connection, which
  // ends after requests_per_connection requests.
  const std::size_t requests = origin.requests().size();
  EXPECT_GT(requests, 10u) << r.out;
  // Two browser connections need two server connections, and a further one is allowed for each
  // full thousand requests. With 4500 requests the bound is 2 + 4 = 6; a server connection opened
  // per request would go far beyond it.
  EXPECT_LE(static_cast<std::size_t>(origin.connections()), 2 + requests / 1000) << r.out;
}

// ---------------------------------------------------------------------------
// Every request filtered on its own.

TEST_F(KeepAlive, PipelinedPairWithABlockedOrUntrustedRequest) {
  persistent_origin origin(path_answer);
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), host + "/blocked\n"));
  ASSERT_TRUE(write_rule_file(dir.file("trustfile"), "+" + host + "\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + dir.file("blockfile"),
                           "trustfile " + dir.file("trustfile")}));
  struct pair_case {
    const char* what;
    std::string first, second;
    std::string expected;    // what the browser gets before the proxy closes
    std::size_t reaching;    // requests the origin sees
  };
  const std::string blocked_page_start = "HTTP/1.0 202 Request for blocked URL\n";
  const pair_case cases[] = {
      {"a passing request, then a blocked one", get11(origin.url("/ok")),
       get11(origin.url("/blocked")), relayed_path("/ok"), 1},
      {"a blocked request, then a passing one", get11(origin.url("/blocked")),
       get11(origin.url("/ok")), "", 0},
      {"a passing request, then an untrusted one", get11(origin.url("/ok")),
       get11("http://untrusted.invalid/x"), relayed_path("/ok"), 1},
      {"an untrusted request, then a passing one", get11("http://untrusted.invalid/x"),
       get11(origin.url("/ok")), "", 0},
  };
  // The origin lives through all the cases, so the expected count is a running total: 1, 1, 2, 2
  // after the four pairs.
  std::size_t reached = 0;
  for (const pair_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = fetch_raw(port, c.first + c.second);
    // Has to be an ASSERT: if the reply were shorter than expected, the substr on the next line
    // would start past its end and throw.
    ASSERT_EQ(got.substr(0, c.expected.size()), c.expected);
    const std::string rest = got.substr(c.expected.size());
    // The proxy's own reply, exact, and then the connection ends.
    EXPECT_EQ(rest.rfind("HTTP/1.0 202 ", 0), 0u) << rest;
    const bool blocked = c.first.find("blocked") != std::string::npos ||
                         c.second.find("blocked") != std::string::npos;
    if (blocked) {
      EXPECT_TRUE(is_blocked(rest)) << rest;
    }
    // The relayed answer to a passing first request has already been cut off, so a 200 found here
    // could only belong to a request behind the proxy's own reply.
    EXPECT_EQ(rest.find("HTTP/1.1 200"), std::string::npos) << "a request behind a reply was served";
    reached += c.reaching;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(origin.requests().size(), reached);
  }
  for (const auto& s : origin.requests()) EXPECT_EQ(first_line(s.bytes), "GET /ok HTTP/1.1");
}

TEST_F(KeepAlive, AnotherHostOnTheSameConnectionHasItsOwnRouteAndAccessCheck) {
  persistent_origin first(path_answer);
  persistent_origin second(path_answer);
  persistent_origin denied(path_answer);
  origin_server parent({.pieces = {ok_response("via parent")}});
  // .invalid hosts go through the parent; the third origin's port is refused.
  ASSERT_TRUE(write_rule_file(dir.file("forwardfile"),
                              "invalid 127.0.0.1:" + std::to_string(parent.port()) + " . .\n"));
  ASSERT_TRUE(write_rule_file(dir.file("aclfile"),
                              "permit 127.0.0.1 127.0.0.1\ndeny 127.0.0.1 127.0.0.1:" +
                                  std::to_string(denied.port()) + "\n"));
  ASSERT_TRUE(start_proxy({"forwardfile " + dir.file("forwardfile"), "aclfile " + dir.file("aclfile")}));
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  // The parent answers in HTTP/1.0, yet the browser's connection stays open because the length is
  // known: "via parent" is 10 bytes.
  const std::string via_parent = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
                                 "Connection: keep-alive\r\n\r\nvia parent";
  struct step {
    std::string url;
    std::string reply;
  };
  const step steps[] = {
      {first.url("/1"), relayed_path("/1")},
      {second.url("/2"), relayed_path("/2")},
      {"http://routed.invalid/3", via_parent},
      {first.url("/4"), relayed_path("/4")},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.url);
    ASSERT_TRUE(browser.send(get11(s.url)));
    // Reads exactly the reply's length, as the connection must stay open for the next step;
    // waiting for its end would hang until some time-out.
    EXPECT_EQ(browser.read_exactly(s.reply.size()), s.reply);
  }
  ASSERT_TRUE(parent.wait_served(1));
  EXPECT_EQ(parent.request(0).rfind("GET http://routed.invalid/3 HTTP/1.1\r\n", 0), 0u)
      << parent.request(0);
  // Each origin saw its own requests only, each on a connection of its own.
  ASSERT_EQ(first.requests().size(), 2u);
  // /1 and /4 went to the same origin, but /2 and /3 went elsewhere in between. The first server
  // connection was not kept across that change, so /4 came on a second one.
  EXPECT_EQ(first.connections(), 2);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(first_line(second.requests()[0].bytes), "GET /2 HTTP/1.1");
  // The access list refuses the next host, though the connection is open.
  ASSERT_TRUE(browser.send(get11(denied.url("/5"))));
  // Reading to the close checks both the exact page and that a failed connect ends a connection
  // which had carried four good answers.
  const std::string refused = browser.read_until_close();
  EXPECT_EQ(refused, connect_failed_page("127.0.0.1:" + std::to_string(denied.port()),
                                         "Operation not permitted"));
  EXPECT_TRUE(denied.requests().empty());
}

TEST_F(KeepAlive, RuleFileChangedBetweenTwoRequestsDecidesTheSecond) {
  persistent_origin origin(path_answer);
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), host + "/never\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + dir.file("blockfile")}));
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.send(get11(origin.url("/page"))));
  EXPECT_EQ(browser.read_exactly(relayed_path("/page").size()), relayed_path("/page"));
  // Another size and another time: the file is seen to change.
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), host + "/never\n" + host + "/page\n",
                              {.tv_sec = std::time(nullptr) + 10, .tv_nsec = 0}));
  // The URL and the connection are the same as for the first request; the rule file alone has
  // changed. A proxy that kept its verdict or its rules per connection would relay the page again.
  ASSERT_TRUE(browser.send(get11(origin.url("/page"))));
  EXPECT_TRUE(is_blocked(browser.read_until_close()));
  EXPECT_EQ(origin.requests().size(), 1u);
}

// The isolation table of the worker model, per request: nothing of one
// request on a connection reaches the next.
TEST_F(KeepAlive, NothingOfOneRequestReachesTheNext) {
  // Gives the same answer whatever is asked, so a difference between the steps can show up in what
  // this parent recorded and nowhere else.
  persistent_origin parent([](const std::string&) {
    return persistent_origin::answer{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  });
  ASSERT_TRUE(write_rule_file(dir.file("cookiefile"), "sends.invalid\n"));
  ASSERT_TRUE(write_rule_file(dir.file("trustfile"), "+trusted.invalid\n+sends.invalid\n"));
  ASSERT_TRUE(write_rule_file(dir.file("forwardfile"),
                              "invalid 127.0.0.1:" + std::to_string(parent.port()) + " . .\n"));
  ASSERT_TRUE(start_proxy({"max-clients 1", "add-forwarded-header",
                           "cookiefile " + dir.file("cookiefile"),
                           "trustfile " + dir.file("trustfile"),
                           "forwardfile " + dir.file("forwardfile")}));
  struct step {
    const char* what;
    std::string request;
    std::string reaches_parent;  // "" when the proxy answers itself
  };
  const std::string keep = "Connection: keep-alive\r\n\r\n";
  const std::string forwarded = "X-Forwarded-For: 127.0.0.1\r\n";
  // Each step leaves out what an earlier one carried: /b has no cookie or forwarded line after /a,
  // and /d has no body after /c. The whole header is compared, so a leftover line fails the test.
  // The untrusted step must be last because the proxy's own reply ends the connection.
  const step steps[] = {
      {"cookies, a referrer and a forwarded line where they may go",
       get11("http://sends.invalid/a",
             "Cookie: a=1\r\nReferer: http://trusted.invalid/\r\nX-Forwarded-For: 10.1.1.1\r\n"),
       "GET http://sends.invalid/a HTTP/1.1\r\nCookie: a=1\r\nX-Forwarded-For: 10.1.1.1, 127.0.0.1\r\n" +
           keep},
      {"no cookie, no forwarded copy the browser did not send", get11("http://sends.invalid/b"),
       "GET http://sends.invalid/b HTTP/1.1\r\n" + forwarded + keep},
      {"a body of its own", "POST http://trusted.invalid/c HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "POST http://trusted.invalid/c HTTP/1.1\r\nContent-Length: 5\r\n" + forwarded + keep + "hello"},
      {"no body of the request before", get11("http://trusted.invalid/d"),
       "GET http://trusted.invalid/d HTTP/1.1\r\n" + forwarded + keep},
      {"no referrer of a request before lets an untrusted site through",
       get11("http://new.invalid/"), ""},
  };
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  std::size_t served = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(browser.send(s.request));
    if (s.reaches_parent.empty()) {
      EXPECT_EQ(browser.read_until_close().rfind("HTTP/1.0 202 ", 0), 0u);
      continue;
    }
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
    EXPECT_EQ(browser.read_exactly(ok.size()), ok);
    ASSERT_TRUE(parent.wait_requests(++served));
    // One request is under way at a time, so once the count is reached the last entry is this
    // step's request.
    const persistent_origin::seen got = parent.requests().back();
    EXPECT_EQ(got.bytes, s.reaches_parent);
  }
  EXPECT_EQ(served, 4u);
  // The untrusted request must not have added a line to the file either; it still reads as written
  // above.
  EXPECT_EQ(read_file(dir.file("trustfile")), "+trusted.invalid\n+sends.invalid\n");
}

// ---------------------------------------------------------------------------
// Framing.

TEST_F(KeepAlive, RefusedFramingsOnAPersistentConnectionGet400AndReachNoServer) {
  ASSERT_TRUE(start_proxy({}));
  persistent_origin origin(path_answer);
  const std::string url = origin.url("/smuggled");
  const std::string hidden = "GET " + origin.url("/hidden") + " HTTP/1.1\r\n\r\n";
  // hidden follows each body, where a wrong reading of the length would turn it into a request.
  // With lengths 5 and 40, for instance, one reading ends after "hello" and the other swallows the
  // start of hidden. In the first shape both readings agree, as "0\r\n\r\n" is 5 bytes, and it is
  // refused all the same for naming two framings.
  const std::string shapes[] = {
      "POST " + url + " HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
      "POST " + url + " HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 40\r\n\r\nhello" + hidden,
      "POST " + url + " HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello" + hidden,
      "POST " + url + " HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + hidden,
      "POST " + url + " HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello" + hidden,
  };
  for (const std::string& shape : shapes) {
    SCOPED_TRACE(shape);
    raw_client browser(port);
    ASSERT_TRUE(browser.connected());
    // An ordinary request goes first, so the bad one arrives on a connection already in use. Each
    // shape needs a new browser because the 400 ends the connection.
    ASSERT_TRUE(browser.send(get11(origin.url("/first"))));
    EXPECT_EQ(browser.read_exactly(relayed_path("/first").size()), relayed_path("/first"));
    ASSERT_TRUE(browser.send(shape));
    EXPECT_EQ(browser.read_until_close(), invalid_request_reply);
  }
  for (const auto& s : origin.requests()) EXPECT_EQ(first_line(s.bytes), "GET /first HTTP/1.1");
}

TEST_F(KeepAlive, ABodyThatHidesARequestMakesItTheNextRequestFilteredOnItsOwn) {
  persistent_origin origin(path_answer);
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), host + "/secret\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + dir.file("blockfile")}));
  const std::string hidden = "GET /secret HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  char size[16];
  // Chunk sizes are hexadecimal. With a five-digit port hidden is 47 bytes, so the chunk begins
  // with "2f".
  snprintf(size, sizeof size, "%zx", hidden.size());
  const std::string chunked_hidden = std::string(size) + "\r\n" + hidden + "\r\n0\r\n\r\n";
  struct hiding {
    const char* what;
    std::string request;
    std::string body_at_origin;  // what the origin gets as the body
  };
  // Both cases end with a real request for /secret behind the body, and that is the one blocked.
  // In the second, the look-alike inside the chunk must reach the origin unchanged as data and
  // bring no reply of its own.
  const hiding cases[] = {
      {"behind a Content-Length body",
       "POST " + origin.url("/form") + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + "GET " +
           origin.url("/secret") + " HTTP/1.1\r\n\r\n",
       "hello"},
      {"inside a chunk: only data",
       "POST " + origin.url("/form") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_hidden + "GET " + origin.url("/secret") + " HTTP/1.1\r\n\r\n",
       chunked_hidden},
  };
  for (const hiding& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = origin.requests().size();
    const std::string got = fetch_raw(port, c.request);
    ASSERT_EQ(got.substr(0, relayed_path("/form").size()), relayed_path("/form"));
    // The hidden request was read as one, and blocked.
    EXPECT_TRUE(is_blocked(got.substr(relayed_path("/form").size()))) << got;
    ASSERT_TRUE(origin.wait_requests(before + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<persistent_origin::seen> seen = origin.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const std::string& form = seen.back().bytes;
    // The first blank line ends the form's header; the one inside the hidden request comes later,
    // so the rest is the whole body, chunk framing included.
    EXPECT_EQ(form.substr(form.find("\r\n\r\n") + 4), c.body_at_origin);
  }
}

TEST_F(KeepAlive, ServerThatClosesAfterItsResponseIsReplacedForTheNextRequest) {
  ASSERT_TRUE(start_proxy({}));
  persistent_origin origin([](const std::string& request) {
    persistent_origin::answer a = path_answer(request);
    // The answer has a length and no Connection: close, so nothing in it tells the proxy that the
    // server is about to leave.
    a.close_after = true;
    return a;
  });
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  for (const char* path : {"/x", "/y", "/z"}) {
    ASSERT_TRUE(browser.send(get11(origin.url(path))));
    EXPECT_EQ(browser.read_exactly(relayed_path(path).size()), relayed_path(path));
    // The next request must not race the server's close.
    ASSERT_TRUE(origin.wait_all_closed());
  }
  // One server connection per path, while the browser kept its single one throughout.
  EXPECT_EQ(origin.connections(), 3);
}

TEST_F(KeepAlive, ResponseWhoseEndIsNotKnownEndsTheBrowsersConnection) {
  ASSERT_TRUE(start_proxy({}));
  struct case_ {
    const char* what;
    std::string response;
    std::string relayed;
  };
  const case_ cases[] = {
      {"ended by the server's close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nuntil close"},
      {"both lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n"},
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\nConnection: close\r\n\r\nab"},
      // The fault shows only once the header has gone: relayed as it comes.
      {"a malformed chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\nHTTP/1.1 200 OK\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "2\r\nabX\r\nHTTP/1.1 200 OK\r\n\r\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.what);
    origin_server origin({.pieces = {c.response}});
    raw_client browser(port);
    ASSERT_TRUE(browser.connected());
    // The second request is sent along with the first, so it is already waiting when the response
    // ends. It must be dropped: the whole reply is compared up to the close, and the origin must
    // have seen one request.
    ASSERT_TRUE(browser.send(get11(origin.url("/u")) + get11(origin.url("/never"))));
    EXPECT_EQ(browser.read_until_close(), c.relayed);
    ASSERT_TRUE(origin.wait_served(1));
    EXPECT_EQ(origin.requests().size(), 1u);
  }
}

TEST_F(KeepAlive, ChunkedAndBodilessResponsesKeepTheConnection) {
  ASSERT_TRUE(start_proxy({}));
  // Three answers whose end is not found by counting a body. The HEAD answer announces 1000 bytes
  // that never come, so a proxy waiting for them would stall the pipeline; 204 has no body and no
  // length; the chunked one ends after its trailer field.
  persistent_origin origin([](const std::string& request) -> persistent_origin::answer {
    if (request.rfind("HEAD ", 0) == 0)
      return {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"};
    if (request.find(" /none ") != std::string::npos)
      return {.bytes = "HTTP/1.1 204 No Content\r\n\r\n"};
    return {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                     "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n"};
  });
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  // The relayed chunked header lacks the Trailer line the origin sent, while the X-Sum field
  // itself is passed on behind the last chunk.
  const std::pair<std::string, std::string> steps[] = {
      {"HEAD " + origin.url("/h") + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: keep-alive\r\n\r\n"},
      {get11(origin.url("/chunked"), "TE: trailers\r\nConnection: TE\r\n"),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n"},
      {get11(origin.url("/none")), "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n"},
  };
  // Pipelined: the answers come in order.
  std::string all, expected;
  for (const auto& [request, reply] : steps) {
    all += request;
    expected += reply;
  }
  ASSERT_TRUE(browser.send(all));
  EXPECT_EQ(browser.read_exactly(expected.size()), expected);
  ASSERT_TRUE(origin.wait_requests(3));
  const auto seen = origin.requests();
  EXPECT_EQ(origin.connections(), 1);
  // TE and the Connection line naming it are the proxy's business.
  EXPECT_EQ(seen[1].bytes, "GET /chunked HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
}

// ---------------------------------------------------------------------------
// Upgrade.

TEST_F(KeepAlive, SwitchingProtocolsRelaysBothWays) {
  ASSERT_TRUE(start_proxy({}));
  persistent_origin origin([](const std::string&) -> persistent_origin::answer {
    return {.bytes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nKeep-Alive: 5\r\n\r\n",
            .echo_after = true};
  });
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  // The early frame travels with the request, before any 101 has come back. The proxy has to hold
  // it as tunnel data and not parse it as a second request.
  ASSERT_TRUE(browser.send(get11(origin.url("/ws"),
                                 "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n") +
                           "early frame|"));
  const std::string switched =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  // The Keep-Alive line of the origin's answer is gone, but Connection: Upgrade stays, since the
  // browser needs it to accept the switch.
  EXPECT_EQ(browser.read_exactly(switched.size()), switched);
  EXPECT_EQ(browser.read_exactly(12), "early frame|");
  ASSERT_TRUE(browser.send("second frame"));
  EXPECT_EQ(browser.read_exactly(12), "second frame");
  ASSERT_TRUE(origin.wait_requests(1));
  // The early frame is not part of the recorded request: without a Content-Length the request ends
  // at its blank line. Of the browser's Connection line only Upgrade is passed on.
  EXPECT_EQ(origin.requests()[0].bytes,
            "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
}

// ---------------------------------------------------------------------------
// Limits.

TEST_F(KeepAlive, IdleConnectionEndsAfterTheKeepAliveTimeout) {
  ASSERT_TRUE(start_proxy({"keep-alive-timeout 1", "debug 2"}));
  persistent_origin origin(path_answer);
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.send(get11(origin.url("/t"))));
  EXPECT_EQ(browser.read_exactly(relayed_path("/t").size()), relayed_path("/t"));
  // Empty means that the proxy closes without sending an error page, which a browser could take
  // for the answer to its next request.
  EXPECT_EQ(browser.read_until_close(), "");
  EXPECT_TRUE(wait_for_log("no request within 1 seconds, connection closed\n")) << log();
  // The server connection went with it, or before.
  EXPECT_TRUE(origin.wait_all_closed());
}

TEST_F(KeepAlive, ConnectionCarriesAThousandRequestsThenCloses) {
  ASSERT_TRUE(start_proxy({}));
  persistent_origin origin(path_answer);
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  constexpr int limit = 1000;
  for (int i = 1; i <= limit; ++i) {
    const std::string path = "/" + std::to_string(i);
    ASSERT_TRUE(browser.send(get11(origin.url(path))));
    // The last answer must already say close, so the browser knows not to send another request: i
    // < limit is true up to 999 and false at 1000.
    ASSERT_EQ(browser.read_exactly(relayed_path(path, i < limit).size()), relayed_path(path, i < limit))
        << i;
  }
  EXPECT_EQ(browser.read_until_close(), "");
  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(limit));
  // The server is told as well, on the same last request, and all thousand went over one server
  // connection.
  EXPECT_NE(seen.back().bytes.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(origin.connections(), 1);
}

TEST_F(KeepAlive, IdleConnectionsGiveTheirProcessUpToNewBrowsers) {
  const std::vector<std::vector<std::string>> models = {
      {"max-clients 2"}, {"max-clients 2", "fork-per-connection"}, {"single-threaded"}};
  for (const std::vector<std::string>& model : models) {
    // The last directive names the model, "fork-per-connection" for example. It is taken from
    // model because the copy below gets "debug 2" appended.
    SCOPED_TRACE(model.back());
    std::vector<std::string> directives = model;
    directives.push_back("debug 2");
    ASSERT_TRUE(start_proxy(directives));
    persistent_origin origin(path_answer);
    // Silent idle connections, more than there are processes.
    std::vector<std::unique_ptr<raw_client>> idle;
    // Reading each reply to its end makes that connection idle before the next one is opened. The
    // clients stay in the vector, so their side remains open and the proxy itself has to close one
    // to make room.
    for (int i = 0; i < 3; ++i) {
      idle.push_back(std::make_unique<raw_client>(port));
      ASSERT_TRUE(idle.back()->connected());
      ASSERT_TRUE(idle.back()->send(get11(origin.url("/idle"))));
      EXPECT_EQ(idle.back()->read_exactly(relayed_path("/idle").size()), relayed_path("/idle"));
    }
    // A new browser is served all the same.
    const std::string got = fetch_raw(port, "GET " + origin.url("/new") + " HTTP/1.0\r\n\r\n");
    // The browser spoke HTTP/1.0 without asking to keep the connection, hence Connection: close;
    // the status line is still the server's HTTP/1.1.
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n/new");
    EXPECT_TRUE(wait_for_log("idle connection closed for a new browser\n")) << log();
  }
}

}  // namespace
}  // namespace mordane::e2e
