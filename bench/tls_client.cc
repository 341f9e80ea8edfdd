// bench/tls_client: the latency of one request through the proxy, measured with
// a client that costs little itself (OpenSSL, blocking sockets, no Nagle), so
// that the figure is the proxy's and the origin's.
//
// Usage: tls_client PROXY_PORT ORIGIN_PORT MODE COUNT [CA_FILE]
//   new    COUNT times: connect, CONNECT 127.0.0.1:ORIGIN_PORT, TLS (verified
//          against CA_FILE for the name 127.0.0.1), GET /small, close
//   open   such a connection, then COUNT requests on it (a new connection
//          every 500 requests; its first request is not counted)
//   plain  the same on plain connections to the proxy, each request
//          "GET http://127.0.0.1:ORIGIN_PORT/small"
// Prints "median_us P90_us" of the COUNT request times (for new: from the
// connect to the end of the response; otherwise from the request's first
// byte to the end of its response). Exits 1 on any failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tls_client: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  return fd;
}

// Reading and writing over either a plain socket or a TLS session.
struct stream {
  int fd = -1;
  SSL* ssl = nullptr;

  long read(char* buf, size_t len) const {
    return ssl ? SSL_read(ssl, buf, static_cast<int>(len)) : ::read(fd, buf, len);
  }
  void write_all(const std::string& text) const {
    size_t done = 0;
    while (done < text.size()) {
      const long n = ssl ? SSL_write(ssl, text.data() + done, static_cast<int>(text.size() - done))
                         : ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) fail("write");
      done += static_cast<size_t>(n);
    }
  }
};

// Reads one response with a Content-Length body; pending holds bytes read past it.
void read_response(const stream& s, std::string& pending) {
  char buf[16384];
  size_t header_end;
  while ((header_end = pending.find("\r\n\r\n")) == std::string::npos) {
    const long n = s.read(buf, sizeof buf);
    if (n <= 0) fail("the response ended inside its header");
    pending.append(buf, static_cast<size_t>(n));
  }
  if (pending.compare(0, 12, "HTTP/1.1 200") != 0 && pending.compare(0, 12, "HTTP/1.0 200") != 0)
    fail(("not a 200 response: " + pending.substr(0, pending.find('\r'))).c_str());
  const std::string header = pending.substr(0, header_end);
  std::string lower = header;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const size_t length_at = lower.find("\r\ncontent-length:");
  if (length_at == std::string::npos) fail("a response without Content-Length");
  const size_t total = header_end + 4 + std::strtoul(header.c_str() + length_at + 17, nullptr, 10);
  while (pending.size() < total) {
    const long n = s.read(buf, sizeof buf);
    if (n <= 0) fail("the response ended inside its body");
    pending.append(buf, static_cast<size_t>(n));
  }
  pending.erase(0, total);
}

// CONNECT through the proxy and TLS inside, verified for 127.0.0.1.
stream open_inspected(SSL_CTX* ctx, int proxy_port, int origin_port) {
  stream s{connect_to(proxy_port), nullptr};
  const std::string authority = "127.0.0.1:" + std::to_string(origin_port);
  s.write_all("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  // The proxy's reply, byte by byte up to its empty line (lines may end in a
  // bare LF): the TLS bytes follow.
  std::string reply;
  char c;
  while (!reply.ends_with("\n\n") && !reply.ends_with("\n\r\n")) {
    if (::read(s.fd, &c, 1) != 1) fail("the proxy closed before its CONNECT reply ended");
    reply.push_back(c);
    if (reply.size() > 8192) fail("an overlong CONNECT reply");
  }
  if (reply.compare(9, 3, "200") != 0) fail(("CONNECT refused: " + reply).c_str());
  s.ssl = SSL_new(ctx);
  SSL_set_fd(s.ssl, s.fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), "127.0.0.1");
  if (SSL_connect(s.ssl) != 1) fail("TLS handshake");
  return s;
}

void close_stream(stream& s) {
  if (s.ssl) SSL_free(s.ssl);
  close(s.fd);
  s = {};
}

double microseconds(clock_type::time_point from) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: tls_client PROXY_PORT ORIGIN_PORT new|open|plain COUNT [CA_FILE]\n");
    return 2;
  }
  const int proxy_port = std::atoi(argv[1]);
  const int origin_port = std::atoi(argv[2]);
  const std::string mode = argv[3];
  const int count = std::atoi(argv[4]);
  const std::string authority = "127.0.0.1:" + std::to_string(origin_port);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (mode != "plain") {
    if (argc < 6 || SSL_CTX_load_verify_locations(ctx, argv[5], nullptr) != 1)
      fail("cannot load the CA file");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);  // every handshake a full one
    // The key shares browsers send (the machine's OpenSSL configuration may
    // prefer others, which would cost a retried handshake with most servers).
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1) fail("groups");
  }
  const std::string request = "GET " + std::string(mode == "plain" ? "http://" + authority : "") +
                              "/small HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";

  std::vector<double> times;
  std::string pending;
  if (mode == "new") {
    for (int i = 0; i < count; ++i) {
      const auto began = clock_type::now();
      stream s = open_inspected(ctx, proxy_port, origin_port);
      s.write_all(request);
      read_response(s, pending);
      times.push_back(microseconds(began));
      close_stream(s);
      pending.clear();
    }
  } else if (mode == "open" || mode == "plain") {
    // The proxy serves at most 1,000 requests on a connection: a new one every 500.
    while (static_cast<int>(times.size()) < count) {
      stream s = mode == "open" ? open_inspected(ctx, proxy_port, origin_port)
                                : stream{connect_to(proxy_port), nullptr};
      // The first request opens the proxy's connection to the origin: not counted.
      s.write_all(request);
      read_response(s, pending);
      for (int i = 0; i < 500 && static_cast<int>(times.size()) < count; ++i) {
        const auto began = clock_type::now();
        s.write_all(request);
        read_response(s, pending);
        times.push_back(microseconds(began));
      }
      close_stream(s);
      pending.clear();
    }
  } else {
    fail("unknown mode");
  }
  std::sort(times.begin(), times.end());
  std::printf("%.1f %.1f\n", times[times.size() / 2], times[times.size() * 9 / 10]);
  SSL_CTX_free(ctx);
  return 0;
}
