// tests/support/harness.h: what the end-to-end tests use to drive the built programs over
// loopback: a temporary folder, the proxy process on a free port, a scripted origin
// server, a raw browser, curl as a real browser, and a TLS origin (openssl s_server).
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace mordane::e2e {

inline const std::string mordane_bin = MORDANE_BIN;
inline const std::string mordane_gif_bin = MORDANE_GIF_BIN;
inline const std::string source_dir = MORDANE_SOURCE_DIR;

// The bound of every wait in these tests, in milliseconds.
using support::wait_ms;

// ---------------------------------------------------------------------------
// Files.

using support::read_file;
using support::write_file;
// A 64-bit FNV-1a checksum, to compare large bodies without printing them.
std::uint64_t checksum(std::string_view bytes);

using support::temp_dir;

// ---------------------------------------------------------------------------
// Ports and listening sockets.

using support::free_port;
using support::refused_port;
using support::listening_address;
// True when this process sits in a network namespace whose only interface is
// loopback, so that a name lookup cannot send anything off the machine.
bool loopback_only_network();

// ---------------------------------------------------------------------------
// Processes.

using support::command;
using support::process;
using support::run_result;
using support::run_to_completion;

// ---------------------------------------------------------------------------
// The proxy under test.

// The log label a program uses: "ZQW 2.0" for mordane-gif, the invocation name
// (argv[0]) for mordane.
std::string label_of(const std::string& program, const std::string& argv0);

// The proxy's own replies, byte for byte. A host or authority is given as the
// browser wrote it; the pages show it HTML-escaped.
inline const std::string invalid_request_reply =
    "HTTP/1.0 400 Invalid header received from browser\n\n";
// "200 Connection established", with the version text of program.
std::string connect_established_reply(const std::string& program);
// The 503 page for a connection to authority that failed with error_text.
std::string connect_failed_page(std::string_view authority, std::string_view error_text);
// The 404 page for a host that does not resolve.
std::string no_such_domain_page(std::string_view host);
// Text with " & < > replaced by their HTML entities.
std::string html_escaped(std::string_view text);

// True when the tests run the proxy with a fresh child per connection
// (MORDANE_TEST_PROCESS_MODEL=fork-per-connection in the environment, which
// makes start_proxy add that directive) instead of long-lived workers.
bool fresh_child_mode();

// Fixture that runs a proxy on a configuration written into a temporary folder.
class ProxyTest : public ::testing::Test {
 protected:
  // Writes "listen-address HOST:PORT" on a free port and then the directives (one
  // per line) into DIR/mordane.conf and starts program on it, waiting until it
  // listens; a bind failure is retried on another port. The failure message
  // carries the program's log. Starting again replaces the running proxy.
  ::testing::AssertionResult start_proxy(const std::vector<std::string>& directives,
                                         const std::string& program = mordane_bin,
                                         const std::string& listen_host = "127.0.0.1");
  // Starts program with exactly these arguments after argv[0] and waits until it
  // listens on listen_port (used for the defaults and for own listen addresses).
  ::testing::AssertionResult start_proxy_args(const std::vector<std::string>& args,
                                              int listen_port,
                                              const std::string& program = mordane_bin);
  void stop_proxy() { proxy.stop(); }
  // Stops the proxy; a sanitizer report on its standard error fails the test.
  void TearDown() override;

  // What the proxy wrote to standard output (its log, unless a logfile is set)
  // and to standard error.
  std::string log() const { return read_file(dir.file("proxy.out")); }
  std::string errors() const { return read_file(dir.file("proxy.err")); }
  // Waits (bounded) until the log holds text; false on time-out.
  bool wait_for_log(std::string_view text, int timeout_ms = wait_ms) const;
  // The running program's log label.
  std::string label() const { return label_of(program_, program_); }

  temp_dir dir;
  int port = 0;  // where the proxy listens
  process proxy;

 private:
  // Adds a test failure when the proxy's standard error holds a sanitizer report.
  void check_errors() const;
  std::string program_ = mordane_bin;
};

// ---------------------------------------------------------------------------
// The origin server: a thread in the test process, on 127.0.0.1 (or the host its
// reply names) and a port of its own, serving one connection after the other with the same scripted reply.

enum class reply_end {
  close,       // close normally after the reply
  reset,       // close with SO_LINGER 0, so the peer gets a reset
  wait_close,  // keep the connection until the peer closes it (a keep-alive server)
};

struct origin_reply {
  std::vector<std::string> pieces;  // written in order; none: no reply at all
  int pause_ms = 0;                 // pause before each piece after the first
  reply_end end = reply_end::close;
  std::string host = "127.0.0.1";  // where it listens: an IPv4 address or an IPv6 one ("::1")
};

// What reached the origin on one connection.
struct origin_request {
  std::string bytes;        // up to the end of the header, plus a Content-Length body
  std::string after_reply;  // with reply_end::wait_close: whatever came after the reply
};

class origin_server {
 public:
  explicit origin_server(origin_reply reply);
  ~origin_server();
  origin_server(const origin_server&) = delete;
  origin_server& operator=(const origin_server&) = delete;

  int port() const { return port_; }
  std::string authority() const;              // "127.0.0.1:PORT", "[::1]:PORT"
  std::string url(std::string_view path) const;  // "http://127.0.0.1:PORT" + path

  // Waits (bounded) until count connections have been served to their end.
  bool wait_served(std::size_t count, int timeout_ms = wait_ms);
  // What came on each connection so far: a request is there from the moment
  // it was read, its after_reply once its connection was served to its end.
  std::vector<origin_request> requests();
  // The bytes of request i, or "" when there is none (yet).
  std::string request(std::size_t i = 0);

 private:
  void serve();
  void serve_one(int fd);

  origin_reply reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable served_;
  std::vector<origin_request> requests_;  // each connection's, from its request on
  std::size_t served_count_ = 0;          // connections served to their end
  std::thread thread_;
};

// An origin reply of status 200 with this body and a Content-Length header.
std::string ok_response(std::string_view body);

// ---------------------------------------------------------------------------
// The raw browser: exact bytes in, everything out until the proxy closes.

class raw_client {
 public:
  // Connects to host:port (bounded wait; host an IPv4 address or "::1");
  // connected() tells whether it worked.
  explicit raw_client(int port, const char* host = "127.0.0.1");
  ~raw_client();
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all the bytes, or one byte per write with a short pause in between;
  // false when the peer stopped taking them.
  bool send(std::string_view bytes, bool one_byte_pieces = false);
  // Ends the sending direction (the proxy reads end of stream).
  void half_close();
  // Reads until n bytes came, the peer closed, or the time ran out.
  std::string read_exactly(std::size_t n, int timeout_ms = wait_ms);
  // Reads until the peer closes (or resets) the connection; adds a test failure
  // when timeout_ms passes first.
  std::string read_until_close(int timeout_ms = wait_ms);
  bool saw_reset() const { return reset_; }

 private:
  int fd_ = -1;
  bool reset_ = false;
};

// Connects to the proxy, sends bytes, returns everything it answers until it closes
// (named apart from std::exchange, which argument lookup would find first).
std::string fetch_raw(int port, std::string_view bytes, bool one_byte_pieces = false);

// ---------------------------------------------------------------------------
// curl as a real browser.

// Runs "curl -q -s -x http://127.0.0.1:PORT --max-time 10" followed by args.
run_result run_curl(int proxy_port, const std::vector<std::string>& args, const temp_dir& dir);

// ---------------------------------------------------------------------------
// The TLS origin: openssl s_server -www on 127.0.0.1, with a throwaway self-signed
// certificate for localhost made in dir. It answers every request with its status page.
class tls_origin {
 public:
  explicit tls_origin(const temp_dir& dir);
  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& problem() const { return problem_; }  // why it is not ready

 private:
  process server_;
  int port_ = 0;
  std::string problem_;
};

}  // namespace mordane::e2e
