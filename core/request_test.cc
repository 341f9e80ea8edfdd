// core/request_test.cc: the relay after the server's header, where bytes pass
// uninspected in large blocks, and the log's copy of what it writes: over
// loopback TCP, with an origin in a thread.
#include "core/request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>

namespace mordane {
namespace {

// A listening loopback socket on a port of the system's choosing.
struct listener {
  unique_fd fd;
  int port = 0;
  listener() {
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(listen(fd.get(), 4), 0);
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &size);
    port = ntohs(at.sin_port);
  }
  // The next connection, or -1 after ten seconds without one.
  int take() const {
    pollfd ready = {.fd = fd.get(), .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 10000) != 1) return -1;
    return accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
  }
};

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return -1;
  }
  // Nothing here may wait forever.
  const timeval limit = {.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

bool write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything up to the end of the stream, or up to limit bytes.
std::string read_all(int fd, std::size_t limit = std::string::npos) {
  std::string got;
  char block[65536];
  while (got.size() < limit) {
    const ssize_t n = read(fd, block, std::min(sizeof block, limit - got.size()));
    if (n <= 0) break;
    got.append(block, static_cast<std::size_t>(n));
  }
  return got;
}

// The bytes up to and including the first empty line.
std::string read_header(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && got.find("\n\n") == std::string::npos &&
         read(fd, &c, 1) == 1)
    got += c;
  return got;
}

std::string random_bytes(std::size_t count) {
  std::mt19937 random(7);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The proxy serving one browser connection in a thread, as a child would.
struct proxy_side {
  conn_state conn;
  std::thread serving;
  int browser = -1;
  explicit proxy_side(const listener& front) {
    browser = connect_to(front.port);
    conn.client_fd = front.take();
    conn.busy = 1;
    serving = std::thread([this] { serve_one(conn); });
  }
  ~proxy_side() {
    if (browser >= 0) close(browser);
    serving.join();
  }
};

class PassThrough : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    saved_flags_ = settings.debug_flags;
    // With bit 16 every byte written is copied to the log, which makes the
    // relay read into its buffer instead of splicing.
    settings.debug_flags = GetParam();
    log_ = fopen("/dev/null", "w");
    log_stream = log_;
  }
  void TearDown() override {
    settings.debug_flags = saved_flags_;
    log_stream = stdout;
    fclose(log_);
  }
  int saved_flags_ = 0;
  FILE* log_ = nullptr;
};

TEST_P(PassThrough, BodyAfterTheServerHeaderArrivesUnchanged) {
  const std::string body = random_bytes(3 << 20);
  listener origin, front;
  std::thread server([&] {
    const unique_fd fd(origin.take());
    read_header(fd.get());
    write_all(fd.get(), "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body);
  });
  {
    proxy_side proxy(front);
    ASSERT_TRUE(write_all(proxy.browser, "GET http://127.0.0.1:" + std::to_string(origin.port) +
                                             "/big HTTP/1.0\r\n\r\n"));
    const std::string got = read_all(proxy.browser);
    const std::size_t header_end = got.find("\r\n\r\n");
    ASSERT_NE(header_end, std::string::npos);
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n", 0), 0u);
    EXPECT_TRUE(got.substr(header_end + 4) == body) << "body of " << got.size() - header_end - 4
                                                    << " bytes differs";
  }
  server.join();
}

TEST_P(PassThrough, TunnelCarriesBothDirectionsInOrder) {
  const std::string upload = random_bytes(2 << 20);
  listener origin, front;
  std::thread server([&] {
    // Echoes what comes, until the proxy closes.
    const unique_fd fd(origin.take());
    char block[65536];
    ssize_t n;
    while ((n = read(fd.get(), block, sizeof block)) > 0)
      if (!write_all(fd.get(), std::string(block, static_cast<std::size_t>(n)))) break;
  });
  {
    proxy_side proxy(front);
    ASSERT_TRUE(write_all(proxy.browser, "CONNECT 127.0.0.1:" + std::to_string(origin.port) +
                                             " HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(read_header(proxy.browser).rfind("HTTP/1.0 200 Connection established\n", 0), 0u);
    std::thread sending([&] { write_all(proxy.browser, upload); });
    const std::string echoed = read_all(proxy.browser, upload.size());
    sending.join();
    EXPECT_TRUE(echoed == upload) << echoed.size() << " of " << upload.size() << " bytes back";
  }
  server.join();
}

INSTANTIATE_TEST_SUITE_P(SpliceAndBuffer, PassThrough, testing::Values(0, 16));

// Under debug bit 16 the log holds a copy of every byte written to a socket,
// each exactly once, also when a slow browser takes only part of a block.
TEST(RawCopy, HoldsEveryByteWrittenOnce) {
  const int saved_flags = settings.debug_flags;
  settings.debug_flags = debug_raw;
  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  log_stream = log;
  const std::string body = random_bytes(3 << 20);
  listener origin, front;
  // The proxy's socket toward the browser (accepted from front) gets a small
  // send buffer, so that its writes keep meeting a full socket.
  const int small = 16384;
  setsockopt(front.fd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string request;
  std::thread server([&] {
    const unique_fd fd(origin.take());
    request = read_header(fd.get());
    write_all(fd.get(), "HTTP/1.0 200 OK\r\n\r\n" + body);
  });
  std::string got;
  {
    proxy_side proxy(front);
    ASSERT_TRUE(write_all(proxy.browser, "GET http://127.0.0.1:" + std::to_string(origin.port) +
                                             "/big HTTP/1.0\r\n\r\n"));
    got = read_all(proxy.browser);
  }
  server.join();
  settings.debug_flags = saved_flags;
  log_stream = stdout;
  std::string logged;
  rewind(log);
  char block[65536];
  for (std::size_t n; (n = fread(block, 1, sizeof block, log)) > 0;) logged.append(block, n);
  fclose(log);
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + body);
  // The rebuilt request went to the server, then the response to the browser.
  EXPECT_TRUE(logged == request + got) << logged.size() << " bytes logged for "
                                       << request.size() + got.size() << " written";
}

}  // namespace
}  // namespace mordane
