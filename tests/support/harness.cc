// tests/support/harness.cc: processes, folders and sockets for the end-to-end tests. Every
// wait is bounded and every process started here is ended by its PID.
#include "tests/support/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Starts the proxy as a child process and supplies the peers around it: a scripted origin on its
// own thread, a raw socket client, curl, and a TLS server run by openssl. The socket code goes
// through a few helpers that take an absolute deadline, so a chain of partial reads shares one
// time budget. The fixture writes a configuration, starts the proxy and waits for its port;
// failure messages and the final check read the log and standard error back. The origin's thread
// and the test share request records under a mutex, with a condition variable for waiting and an
// atomic flag for stopping.
extern char** environ;

namespace mordane::e2e {
namespace {

using clock_type = std::chrono::steady_clock;

// A point in time rather than a duration: loops that retry after a signal or a short read pass the
// same deadline on and do not start the budget afresh.
clock_type::time_point deadline_after(int timeout_ms) {
  return clock_type::now() + std::chrono::milliseconds(timeout_ms);
}

// Milliseconds left until deadline, never negative.
int ms_left(clock_type::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - clock_type::now());
  // The clamp matters because poll takes a negative timeout as "wait for ever". Fractions are cut
  // off, so 0.9 ms left already counts as 0.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits until fd is ready for events, at most until deadline; gives up early when
// *stop becomes true. True when ready (or in error, which the next call reports).
bool wait_ready(int fd, short events, clock_type::time_point deadline,
                const std::atomic<bool>* stop = nullptr) {
  for (;;) {
    if (stop && stop->load()) return false;
    const int left = ms_left(deadline);
    pollfd p = {.fd = fd, .events = events, .revents = 0};
    // With a stop flag the wait is cut into slices of at most 50 ms, so a stop is noticed soon
    // even when seconds are left.
    const int n = poll(&p, 1, stop ? std::min(left, 50) : left);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
    // left was measured before the poll, so a deadline already past still gets one poll with
    // timeout 0. Callers use that to ask what is ready right now.
    if (left == 0) return false;
  }
}

// Writes all bytes (MSG_NOSIGNAL: a closed peer gives an error, not SIGPIPE).
bool send_all(int fd, std::string_view bytes, clock_type::time_point deadline,
              const std::atomic<bool>* stop = nullptr) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline, stop)) return false;
    // Readiness promises room for some bytes, not for all of them. MSG_DONTWAIT keeps a large send
    // from blocking past the deadline, and the part that was taken is dropped from the view below.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what one read gives: >0 bytes read, 0 end of stream, -1 error (errno),
// -2 nothing before the deadline.
int read_some(int fd, std::string& into, clock_type::time_point deadline,
              const std::atomic<bool>* stop = nullptr) {
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline, stop)) return -2;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Readiness can prove false by the time of the read; going back to the wait keeps the deadline
    // in force.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    // A positive result is 1 whatever the number of bytes; the amount shows only in the growth of
    // into. On -1 errno is still that of recv.
    return n > 0 ? 1 : static_cast<int>(n);
  }
}

// host (an IPv4 address, or an IPv6 one such as "::1") and port as a socket
// address of the host's family.
sockaddr_storage loopback_address(const char* host, int port) {
  sockaddr_storage addr{};
  // A colon is in every textual IPv6 address and in no dotted IPv4 one. The host comes without
  // square brackets.
  if (std::strchr(host, ':') != nullptr) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, host, &v6->sin6_addr);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host, &v4->sin_addr);
  }
  return addr;
}
// The length that belongs to the family stored in addr, so loopback_address must have filled it
// first.
socklen_t address_size(const sockaddr_storage& addr) {
  return addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}
int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

// Where a request recorded by the origin is complete: the end of its header plus
// its Content-Length body; npos while more is due.
std::size_t request_end(const std::string& bytes) {
  const std::size_t crlf = bytes.find("\r\n\r\n");
  const std::size_t lf = bytes.find("\n\n");
  std::size_t header_end = std::string::npos;
  if (crlf != std::string::npos) header_end = crlf + 4;
  // Whichever blank line comes first ends the header, so an LF pair inside a body does not count.
  // npos is the largest value, so lf wins when no CR LF pair exists; the test for npos is needed
  // because npos + 2 would wrap to 1. "GET / HTTP/1.0" followed by two CR LF gives 14 + 4 = 18.
  if (lf != std::string::npos && lf + 2 < header_end) header_end = lf + 2;
  if (header_end == std::string::npos) return std::string::npos;
  std::size_t body = 0;
  std::istringstream lines(bytes.substr(0, header_end));
  for (std::string line; std::getline(lines, line);) {
    if (strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      // strtoul skips the blank after the colon and stops at the CR that getline leaves. With
      // several such lines the last one counts; with none the body is empty.
      body = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
  }
  const std::size_t end = header_end + body;
  // With a 40-byte header and Content-Length 5 the end is 45: 43 bytes give npos, and 50 bytes
  // give 45.
  return bytes.size() >= end ? end : std::string::npos;
}

std::string exit_text(const std::optional<int>& status) {
  return status ? "exit status " + std::to_string(*status) : std::string("still running");
}

}  // namespace

// ---------------------------------------------------------------------------
// Files.

std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  // The unsigned type keeps a byte above 127 from being sign-extended into the upper bits of the
  // hash. Arithmetic wraps modulo 2^64, and empty input gives the starting value.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// ---------------------------------------------------------------------------
// Ports and listening sockets.

bool loopback_only_network() {
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed the answer is false, so a caller does not take the
  // network for isolated without proof.
  if (getifaddrs(&list) != 0) return false;
  bool only_loopback = true;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Interfaces that are down do not count, so a namespace with an unused device beside "lo"
    // still passes.
    if ((i->ifa_flags & IFF_UP) && std::strcmp(i->ifa_name, "lo") != 0) only_loopback = false;
  }
  freeifaddrs(list);
  return only_loopback;
}

// ---------------------------------------------------------------------------
// The proxy under test.

std::string label_of(const std::string& program, const std::string& argv0) {
  return program == mordane_gif_bin ? "ZQW 2.0" : argv0;
}

// Lines end in a bare LF here, so a comparison with this text fails against a reply that uses CR
// LF.
std::string connect_established_reply(const std::string& program) {
  const char* version = program == mordane_gif_bin ? "ZQ/2.0.1-GIF" : "ZQ/2.0.1";
  return std::string("HTTP/1.0 200 Connection established\nProxy-Agent: ") + version + "\n\n";
}

namespace {
// Shared by both error pages below, which are put together as exact text: one changed byte here
// changes both.
const char page_top[] =
    "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
    "<h1><center><strong>Internet M<small>ORD<i><font color=\"red\">ANE</font></i></small>"
    "</strong></center></h1>";
}  // namespace

// Both arguments are escaped here, so callers pass them raw; text escaped beforehand would be
// escaped twice.
std::string connect_failed_page(std::string_view authority, std::string_view error_text) {
  return "HTTP/1.0 503 Connect failed\nContent-Type: text/html\n\n<html>\n<head>\n"
         "<title>Internet Mordane: Connect failed</title>\n</head>\n" +
         std::string(page_top) + "TCP connection to '" + html_escaped(authority) +
         "' failed: " + html_escaped(error_text) + ".\n<br></body>\n</html>\n";
}

std::string no_such_domain_page(std::string_view host) {
  return "HTTP/1.0 404 Non-existent domain\nContent-Type: text/html\n\n<html>\n<head>\n"
         "<title>Internet Mordane: Non-existent domain</title>\n</head>\n" +
         std::string(page_top) + "No such domain: " + html_escaped(host) +
         "\n</body>\n</html>\n";
}

// One pass over the input, so the ampersand of an entity just written is not escaped again.
// Apostrophes pass unchanged.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool fresh_child_mode() {
  const char* model = std::getenv("MORDANE_TEST_PROCESS_MODEL");
  // The null test has to come first, as a string_view cannot be made from a null pointer. Only the
  // exact word counts.
  return model != nullptr && std::string_view(model) == "fork-per-connection";
}

::testing::AssertionResult ProxyTest::start_proxy(const std::vector<std::string>& directives,
                                                  const std::string& program,
                                                  const std::string& listen_host) {
  // A test may start the proxy more than once. The old one is stopped before its errors are
  // checked, so that what it writes while ending is seen too.
  if (proxy.pid() > 0) {
    proxy.stop();
    check_errors();  // before the next start empties the file
  }
  program_ = program;
  const std::string conf = dir.file("mordane.conf");
  std::string problem;
  // A port found free may be taken before the proxy binds it, hence several attempts. Only a proxy
  // that has exited with "can't bind" in its log gets another one; any other failure ends the loop
  // at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The port is sought on the address family to be used: "[::1]" asks for a port on "::1", while
    // the configuration line keeps the brackets.
    port = free_port(listen_host.starts_with('[') ? "::1" : "127.0.0.1");
    std::string text = "listen-address " + listen_host + ":" + std::to_string(port) + "\n";
    for (const std::string& d : directives) text += d + "\n";
    // Lets the same tests run under the other process model, chosen by the environment and not by
    // each test.
    if (fresh_child_mode()) text += "fork-per-connection\n";
    if (!write_file(conf, text)) return ::testing::AssertionFailure() << "cannot write " << conf;
    if (!proxy.start({.path = program, .argv = {program, conf}},
                     {.out_path = dir.file("proxy.out"), .err_path = dir.file("proxy.err")})) {
      return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    }
    if (proxy.wait_listening(port)) return ::testing::AssertionSuccess();
    // Taken before stop(), which would end a proxy that still runs; the message can then tell one
    // that exited from one that never listened.
    const std::optional<int> status = proxy.exit_status();
    proxy.stop();
    problem = "the proxy does not listen on " + listen_host + ":" + std::to_string(port) + " (" +
              exit_text(status) + ")\nconfiguration:\n" + text + "log:\n" + log() +
              "\nstandard error:\n" + errors();
    // Somebody took the free port in between: try another one.
    if (!status || log().find("can't bind") == std::string::npos) break;
  }
  return ::testing::AssertionFailure() << problem;
}

::testing::AssertionResult ProxyTest::start_proxy_args(const std::vector<std::string>& args,
                                                       int listen_port,
                                                       const std::string& program) {
  program_ = program;
  // The caller has chosen the port, and args must make the program listen on it. Nothing here
  // writes a configuration or tries a second port.
  port = listen_port;
  command cmd{.path = program, .argv = {program}};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  if (!proxy.start(cmd, {.out_path = dir.file("proxy.out"), .err_path = dir.file("proxy.err")})) {
    return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  }
  if (proxy.wait_listening(port)) return ::testing::AssertionSuccess();
  const std::optional<int> status = proxy.exit_status();
  proxy.stop();
  return ::testing::AssertionFailure()
         << "the proxy does not listen on port " << port << " (" << exit_text(status)
         << ")\nlog:\n" << log() << "\nstandard error:\n" << errors();
}

void ProxyTest::TearDown() {
  // Stopping comes first because sanitizers may report only when the process exits.
  proxy.stop();
  check_errors();
}

void ProxyTest::check_errors() const {
  const std::string err = errors();
  // The first word is part of the sanitizers' names in their reports; the second phrase is how the
  // undefined behaviour sanitizer words its findings.
  if (err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos) {
    ADD_FAILURE() << "the proxy reported on standard error:\n" << err;
  }
}

bool ProxyTest::wait_for_log(std::string_view text, int timeout_ms) const {
  const auto deadline = deadline_after(timeout_ms);
  for (;;) {
    // The whole log is read again on each round, and before the deadline is looked at, so a
    // timeout of 0 still checks once.
    if (log().find(text) != std::string::npos) return true;
    if (ms_left(deadline) == 0) return false;
    pause_ms(10);
  }
}

// ---------------------------------------------------------------------------
// The origin server.

origin_server::origin_server(origin_reply reply) : reply_(std::move(reply)) {
  // Port 0 lets the kernel pick a free port, which getsockname then reads back; no other process
  // can take it in between.
  sockaddr_storage addr = loopback_address(reply_.host.c_str(), 0);
  listen_fd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof addr;
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), address_size(addr)) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "origin server on " << reply_.host << ": " << std::strerror(errno);
    return;
  }
  port_ = port_of(addr);
  // Started last, when the socket already listens and port_ is set. A client may connect at once:
  // it waits in the backlog until the thread accepts it.
  thread_ = std::thread([this] { serve(); });
}

origin_server::~origin_server() {
  stop_.store(true);
  // The thread must be gone before the socket is closed, or it could poll a descriptor number that
  // has since been given to something else.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string origin_server::authority() const {
  const bool ipv6 = reply_.host.find(':') != std::string::npos;
  // An IPv6 host needs brackets to set it off from the port: "::1" with port 8080 becomes
  // "[::1]:8080".
  return (ipv6 ? "[" + reply_.host + "]" : reply_.host) + ":" + std::to_string(port_);
}

std::string origin_server::url(std::string_view path) const {
  return "http://" + authority() + std::string(path);
}

bool origin_server::wait_served(std::size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts connections that are completely finished, not requests recorded. The condition is
  // tested before sleeping, so a count reached earlier is not missed.
  return served_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return served_count_ >= count; });
}

std::vector<origin_request> origin_server::requests() {
  // Returns a copy made under the lock. A record may still lack its after_reply while its
  // connection is being served.
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string origin_server::request(std::size_t i) {
  // Index 0 needs one finished connection, index 1 two. The wait's result is not needed: the
  // bounds test below gives "" when nothing was recorded.
  wait_served(i + 1);
  std::lock_guard<std::mutex> lock(mutex_);
  return i < requests_.size() ? requests_[i].bytes : std::string();
}

void origin_server::serve() {
  while (!stop_.load()) {
    if (!wait_ready(listen_fd_, POLLIN, deadline_after(wait_ms), &stop_)) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one at a time on this thread, so records stand in the order of
    // acceptance, and a slow reply holds up the next connection.
    serve_one(fd);
  }
}

void origin_server::serve_one(int fd) {
  origin_request got;
  const auto deadline = deadline_after(wait_ms);
  while (request_end(got.bytes) == std::string::npos) {
    // End of stream, an error or the deadline only ends the reading: what has arrived is still
    // recorded, and the reply is still sent.
    if (read_some(fd, got.bytes, deadline, &stop_) <= 0) break;
  }
  // The request is on record before the reply goes out: a browser may have its
  // whole response (and the test look at requests()) before this connection's
  // end, since a proxy passes on a response as soon as it is complete.
  std::size_t at = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An index and not a reference is kept, since the vector may move its elements when it grows.
    at = requests_.size();
    requests_.push_back(got);
  }
  for (std::size_t i = 0; i < reply_.pieces.size(); ++i) {
    // Pauses fall between pieces only: three pieces with a pause of 100 ms take about 200 ms.
    if (i > 0 && reply_.pause_ms > 0) pause_ms(reply_.pause_ms);
    if (!send_all(fd, reply_.pieces[i], deadline_after(wait_ms), &stop_)) break;
  }
  switch (reply_.end) {
    case reply_end::close: {
      // Take what is already there: closing with unread bytes would send a reset.
      std::string rest;
      // A deadline of now takes what is already buffered and does not wait for more.
      while (read_some(fd, rest, clock_type::now()) > 0) {
      }
      got.after_reply = rest;
      break;
    }
    case reply_end::reset: {
      // Lingering switched on with a time of zero makes the close below send a reset instead of an
      // orderly end.
      const linger abort_at_once = {.l_onoff = 1, .l_linger = 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
      break;
    }
    case reply_end::wait_close: {
      // One deadline for the whole wait, so a peer that keeps sending little by little cannot
      // prolong it.
      const auto until = deadline_after(wait_ms);
      while (read_some(fd, got.after_reply, until, &stop_) > 0) {
      }
      break;
    }
  }
  close(fd);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_[at].after_reply = std::move(got.after_reply);
    // Raised only after the socket is closed and after_reply is stored, so whoever wait_served()
    // lets through sees a complete record.
    ++served_count_;
  }
  served_.notify_all();
}

std::string ok_response(std::string_view body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// ---------------------------------------------------------------------------
// The raw browser.

raw_client::raw_client(int port, const char* host) {
  const sockaddr_storage addr = loopback_address(host, port);
  fd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int one = 1;
  // Without this the kernel may hold back small writes and join them, which would undo the
  // one-byte pieces of send().
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int r;
  do {
    r = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), address_size(addr));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    close(fd_);
    // -1 marks a client without a connection; the other methods test for it before they touch the
    // socket.
    fd_ = -1;
  }
}

raw_client::~raw_client() {
  if (fd_ >= 0) close(fd_);
}

bool raw_client::send(std::string_view bytes, bool one_byte_pieces) {
  if (fd_ < 0) return false;
  if (!one_byte_pieces) return send_all(fd_, bytes, deadline_after(wait_ms));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The pause makes it likely that the peer reads each byte by itself. It adds up: 1000 bytes
    // take about a second at least.
    if (i > 0) pause_ms(1);
    if (!send_all(fd_, bytes.substr(i, 1), deadline_after(wait_ms))) return false;
  }
  return true;
}

void raw_client::half_close() {
  // The peer sees the end of the request, while its reply can still be read here.
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

std::string raw_client::read_exactly(std::size_t n, int timeout_ms) {
  std::string got;
  const auto deadline = deadline_after(timeout_ms);
  while (fd_ >= 0 && got.size() < n) {
    char buf[4096];
    if (!wait_ready(fd_, POLLIN, deadline)) break;
    // Never asks for more than is missing, so later bytes stay in the socket for the next call.
    // With n = 5000 the first read takes at most 4096, and after a full one 904 remain.
    const std::size_t want = std::min(sizeof buf, n - got.size());
    const ssize_t r = ::recv(fd_, buf, want, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  // Shorter than n after a timeout, an error or a close, without a test failure; the caller has to
  // check the size.
  return got;
}

std::string raw_client::read_until_close(int timeout_ms) {
  std::string got;
  if (fd_ < 0) {
    ADD_FAILURE() << "raw client: not connected";
    return got;
  }
  const auto deadline = deadline_after(timeout_ms);
  for (;;) {
    const int r = read_some(fd_, got, deadline);
    if (r > 0) continue;
    // Remembered apart from the result, because bytes that came before the error are returned all
    // the same.
    if (r == -1) reset_ = true;
    if (r == -2) ADD_FAILURE() << "no end of stream within " << timeout_ms << " ms";
    return got;
  }
}

std::string fetch_raw(int port, std::string_view bytes, bool one_byte_pieces) {
  raw_client client(port);
  if (!client.connected()) {
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
    return "";
  }
  client.send(bytes, one_byte_pieces);  // the proxy may answer and close before the end
  return client.read_until_close();
}

// ---------------------------------------------------------------------------
// curl.

run_result run_curl(int proxy_port, const std::vector<std::string>& args, const temp_dir& dir) {
  // Gives each run's files a name of their own, so a second run does not overwrite the first. The
  // counter is not locked: one thread at a time.
  static int runs = 0;
  // curl heeds -q only as its first argument; it keeps a user's curlrc from changing the run.
  command cmd{.argv = {"curl", "-q", "-s", "-x", "http://127.0.0.1:" + std::to_string(proxy_port),
                       "--max-time", "10"}};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return run_to_completion(cmd, dir, wait_ms + 5000, "curl-" + std::to_string(++runs));
}

// ---------------------------------------------------------------------------
// The TLS origin.

tls_origin::tls_origin(const temp_dir& dir) {
  const std::string cert = dir.file("tls-cert.pem");
  const std::string key = dir.file("tls-key.pem");
  // A self-signed certificate with an unencrypted key (-nodes), so the server can start without
  // asking for a passphrase.
  const run_result made = run_to_completion(
      {.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert}},
      dir, 6 * wait_ms, "tls-req");
  if (made.status != 0) {
    problem_ = "openssl req failed (status " + std::to_string(made.status) + "): " + made.err;
    return;
  }
  // As with the proxy, the port may be taken before the server binds it; here any failure to
  // listen leads to the next attempt.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port();
    server_.start({.argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                            "-cert", cert, "-key", key, "-www", "-quiet"}},
                  {.out_path = dir.file("tls-server.out"),
                   .err_path = dir.file("tls-server.err")});
    if (server_.wait_listening(port)) {
      // Set only once the server listens. After five failures it stays as it was, and problem_
      // holds the last attempt's message.
      port_ = port;
      return;
    }
    server_.stop();
    problem_ = "openssl s_server does not listen: " + read_file(dir.file("tls-server.err"));
  }
}

}  // namespace mordane::e2e
