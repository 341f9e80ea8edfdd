// core/relay_test.cc: the relay on its non-blocking sides, over socket pairs
// whose far ends the test plays as browser and server: sides that take a few
// bytes at a time, responses that come in pieces, both directions at once, and
// peers that end in the middle of an exchange. Each case runs with splice and
// with the buffer (debug bit 16).
#include "core/relay.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "tests/support/captured_log.h"

namespace mordane {
namespace {

std::string random_bytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Blocking writes of the test's own peers; false when the peer failed.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything up to the end of the stream (or a failure, or the peer's
// ten-second receive limit), in reads of at most block bytes.
std::string read_to_end(int fd, std::size_t block = 65536) {
  std::string got;
  std::string buffer(block, '\0');
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) return got;
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Exactly count bytes, fewer when the stream ends first.
std::string read_count(int fd, std::size_t count) {
  std::string got;
  char buffer[65536];
  while (got.size() < count) {
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// What follows the first empty line of a response: its body.
std::string body_of(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// A connection record whose two sides are socket pairs: the relay holds one
// end of each (non-blocking, as the request loop leaves them), the test the
// other (blocking, every wait of it bounded by ten seconds).
class Relay : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // A write to a browser that went away fails with EPIPE, as in the proxy.
    signal(SIGPIPE, SIG_IGN);
    conn = conn_state{};
    saved_ = settings;
    settings.debug_flags = GetParam();
    // A relay that hangs ends on its own instead of the test never ending.
    settings.response_timeout = 10;
    settings.idle_timeout = 10;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    conn.client_fd = pair[0];
    browser = pair[1];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    conn.server_fd = pair[0];
    server = pair[1];
    ASSERT_TRUE(sock_nonblocking(conn.client_fd));
    ASSERT_TRUE(sock_nonblocking(conn.server_fd));
    const timeval limit = {.tv_sec = 10, .tv_usec = 0};
    for (const int fd : {browser, server}) {
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    conn.request.method = "GET";
    conn.request.host = "origin.test";
    conn.request.port = 80;
    conn.request.path = "/";
    conn.request.version = "HTTP/1.1";
    conn.request.authority = "origin.test";
  }
  void TearDown() override {
    for (const int fd : {conn.client_fd, conn.server_fd, browser, server})
      if (fd >= 0) close(fd);
    settings = saved_;
  }
  // Takes at most bytes of the relay's sending to fd into the kernel at once,
  // so that writes come back short and then with EAGAIN.
  static void small_send_buffer(int fd) {
    const int bytes = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  // A request with persistent connections, as the request loop relays it.
  static relay_setup kept(body_framing upload = {.kind = body_kind::none}) {
    return {.pass_through = false,
            .upload = upload,
            .head_request = false,
            .frame_response = true,
            .keep_next_request = true};
  }

  proxy_settings saved_;
  support::captured_log log;
  conn_state conn;
  int browser = -1;
  int server = -1;
};

INSTANTIATE_TEST_SUITE_P(SpliceAndBuffer, Relay, testing::Values(0, static_cast<int>(debug_raw)));

TEST_P(Relay, ResponseLargerThanTheSocketBuffersReachesTheBrowserWhole) {
  // Every write to the browser is short or would block many times over; the
  // relay waits for room each time and loses nothing.
  small_send_buffer(conn.client_fd);
  const std::string body = random_bytes(3 << 20, 1);
  std::thread origin([&] {
    write_all(server, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body);
  });
  std::string got;
  std::thread reader([&] { got = read_to_end(browser, 1000); });
  const relay_outcome outcome = relay(conn, kept());
  shutdown(conn.client_fd, SHUT_WR);  // the browser's reader ends at the end of what came
  reader.join();
  origin.join();
  EXPECT_TRUE(outcome.response_ended);
  EXPECT_TRUE(outcome.server_reusable);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(body_of(got) == body) << "a body of " << body_of(got).size() << " bytes";
}

TEST_P(Relay, ResponseInPiecesIsAwaitedAndTheNextRequestStaysUnread) {
  // The header and the chunks come one piece at a time, so most reads find
  // nothing yet; the pipelined next request stays the browser's.
  const std::string next = "GET http://origin.test/next HTTP/1.1\r\nHost: origin.test\r\n\r\n";
  conn.iob.data = next;
  const std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nTransfer-",
                                           "Encoding: chunked\r\n",
                                           "\r\n5\r\nhel",
                                           "lo\r\n6\r\n world\r\n",
                                           "0\r\n",
                                           "\r\n"};
  std::thread origin([&] {
    for (const std::string& piece : pieces) {
      write_all(server, piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const relay_outcome outcome = relay(conn, kept());
  origin.join();
  shutdown(conn.client_fd, SHUT_WR);
  shutdown(conn.server_fd, SHUT_WR);
  EXPECT_TRUE(outcome.response_ended);
  EXPECT_TRUE(outcome.server_reusable);
  EXPECT_EQ(body_of(read_to_end(browser)), "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(conn.iob.data, next);
  EXPECT_EQ(read_to_end(server), "");  // nothing of the next request went to the server
}

TEST_P(Relay, BothDirectionsMoveWhileTheServerAnswersBeforeReadingTheBody) {
  // The server sends all of its answer before it reads a byte of the upload,
  // and the browser sends all of its body before it reads: a relay that
  // waited on one direction would stall both.
  small_send_buffer(conn.client_fd);
  small_send_buffer(conn.server_fd);
  const std::string upload = random_bytes(2 << 20, 2);
  const std::string answer = random_bytes(2 << 20, 3);
  std::string uploaded;
  std::thread origin([&] {
    write_all(server, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                          "\r\n\r\n" + answer);
    uploaded = read_count(server, upload.size());
  });
  std::thread sender([&] { write_all(browser, upload); });
  std::string got;
  std::thread reader([&] { got = read_to_end(browser); });
  const relay_outcome outcome =
      relay(conn, kept({.kind = body_kind::length, .left = upload.size()}));
  shutdown(conn.client_fd, SHUT_WR);
  sender.join();
  reader.join();
  origin.join();
  EXPECT_TRUE(outcome.response_ended);
  EXPECT_TRUE(uploaded == upload) << "the server got " << uploaded.size() << " bytes";
  EXPECT_TRUE(body_of(got) == answer) << "the browser got " << body_of(got).size() << " bytes";
}

TEST_P(Relay, PeerEndingMidExchangeEndsItAndTheConnectionIsNotKept) {
  struct ending {
    const char* what;
    // What the server sends before its end (none: it ends without reading).
    std::string sent;
    bool browser_closes;  // the browser goes away instead, reading nothing
    // What the browser gets: its start, and the body when it gets one.
    std::string starts;
    std::string body;
  };
  const std::string big = random_bytes(4 << 20, 4);
  const std::vector<ending> endings = {
      {.what = "the server closes after 300 of 1000 declared bytes",
       .sent = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'b'),
       .browser_closes = false,
       .starts = "HTTP/1.1 200 OK\r\n",
       .body = std::string(300, 'b')},
      {.what = "the server closes within a chunk",
       .sent = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       .browser_closes = false,
       .starts = "HTTP/1.1 200 OK\r\n",
       .body = "10\r\nabc"},
      {.what = "the server resets before a byte of answer: the 503 page",
       .sent = "",
       .browser_closes = false,
       .starts = "HTTP/1.0 503 Connect failed",
       .body = ""},
      {.what = "the browser goes away while a large response is on its way",
       .sent = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
               big,
       .browser_closes = true,
       .starts = "",
       .body = ""},
  };
  for (const ending& e : endings) {
    SCOPED_TRACE(e.what);
    TearDown();
    SetUp();
    small_send_buffer(conn.client_fd);
    // The request header the caller sent: a server that closes without
    // reading it resets the connection.
    const std::string request = "GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n";
    ASSERT_TRUE(write_all(conn.server_fd, request));
    if (e.browser_closes) {
      close(browser);
      browser = -1;
    }
    std::thread origin([&] {
      if (!e.sent.empty()) {
        read_count(server, request.size());
        write_all(server, e.sent);
      }
      close(server);
    });
    const relay_outcome outcome = relay(conn, kept());
    // The caller closes a server connection that is not kept: a server still
    // sending is told so.
    shutdown(conn.server_fd, SHUT_RDWR);
    origin.join();
    server = -1;
    EXPECT_FALSE(outcome.response_ended);
    EXPECT_FALSE(outcome.server_reusable);
    if (e.browser_closes) continue;
    shutdown(conn.client_fd, SHUT_WR);
    const std::string got = read_to_end(browser);
    EXPECT_EQ(got.rfind(e.starts, 0), 0u) << got.substr(0, 80);
    if (!e.body.empty()) {
      EXPECT_EQ(body_of(got), e.body);
    }
  }
}

}  // namespace
}  // namespace mordane
