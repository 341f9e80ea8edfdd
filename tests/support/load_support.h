// tests/support/load_support.h: what the load and resilience tests add to the harness:
// byte streams made from a seed with a running checksum, so that no side holds a
// large body; an origin that serves every connection in a thread of its own and
// streams bodies of any size; sockets whose every wait is bounded; and what /proc
// tells about the listener's children.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/records.h"
#include "tests/support/harness.h"

namespace mordane::e2e {

// ---------------------------------------------------------------------------
// The sanitizer build, where everything runs several times slower: the tests
// scale their counts down there and say so.

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitizer_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitizer_build = true;
#else
inline constexpr bool sanitizer_build = false;
#endif
#else
inline constexpr bool sanitizer_build = false;
#endif

// normal, or under_sanitizer in the sanitizer build.
template <typename T>
constexpr T scaled(T normal, T under_sanitizer) {
  return sanitizer_build ? under_sanitizer : normal;
}

inline constexpr std::uint64_t mib = 1024 * 1024;

// ---------------------------------------------------------------------------
// Byte streams.

inline std::uint64_t mix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Byte i of the stream of seed: every value occurs, CR, LF and NUL included, and
// any piece can be made on its own, so sender and receiver need not hold it all.
inline void stream_bytes(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n) {
  std::uint64_t word_index = offset / 8;
  std::size_t skip = offset % 8;
  std::size_t done = 0;
  while (done < n) {
    const std::uint64_t word = mix64(seed * 0x100000001b3ull ^ word_index);
    for (std::size_t b = skip; b < 8 && done < n; ++b) out[done++] = static_cast<char>(word >> (8 * b));
    skip = 0;
    ++word_index;
  }
}

inline std::string stream_piece(std::uint64_t seed, std::uint64_t offset, std::size_t n) {
  std::string piece(n, '\0');
  stream_bytes(seed, offset, piece.data(), n);
  return piece;
}

// A checksum of a byte stream that does not depend on how the stream was cut
// into pieces; it counts the bytes too.
struct stream_sum {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  std::uint64_t bytes = 0;
  std::uint64_t word = 0;  // bytes not yet mixed in, first byte lowest
  int held = 0;            // how many

  void add(const char* data, std::size_t n) {
    static_assert(std::endian::native == std::endian::little, "words are read little-endian");
    bytes += n;
    while (n > 0 && held > 0) take(static_cast<unsigned char>(*data++)), --n;
    for (; n >= 8; data += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, data, 8);
      mix(w);
    }
    while (n > 0) take(static_cast<unsigned char>(*data++)), --n;
  }
  void add(std::string_view piece) { add(piece.data(), piece.size()); }
  std::uint64_t value() const { return mix64(hash ^ mix64(word + static_cast<std::uint64_t>(held)) ^ bytes); }

 private:
  void take(unsigned char c) {
    word |= static_cast<std::uint64_t>(c) << (8 * held);
    if (++held == 8) {
      mix(word);
      word = 0;
      held = 0;
    }
  }
  void mix(std::uint64_t w) { hash = std::rotl((hash ^ w) * 0x100000001b3ull, 23); }
};

inline std::uint64_t sum_of(std::string_view bytes) {
  stream_sum sum;
  sum.add(bytes);
  return sum.value();
}

// The checksum of n bytes of the stream of seed.
inline std::uint64_t stream_checksum(std::uint64_t seed, std::uint64_t n) {
  stream_sum sum;
  std::string piece(256 * 1024, '\0');
  for (std::uint64_t at = 0; at < n;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), n - at));
    stream_bytes(seed, at, piece.data(), take);
    sum.add(piece.data(), take);
    at += take;
  }
  return sum.value();
}

inline std::string hex64(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// ---------------------------------------------------------------------------
// Sockets. Every wait is bounded by idle_ms without progress; a transfer of a
// bounded size therefore ends in bounded time.

using steady = std::chrono::steady_clock;

inline int ms_until(steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is ready for events; false when idle_ms passed first.
inline bool wait_for(int fd, short events, int idle_ms) {
  const auto deadline = steady::now() + std::chrono::milliseconds(idle_ms);
  for (;;) {
    pollfd p = {.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, ms_until(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call reports the error
  }
}

inline sockaddr_in loopback_sockaddr(int port, const char* host = "127.0.0.1") {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host, &addr.sin_addr);
  return addr;
}

// A non-blocking socket connected to 127.0.0.1:port, or not ok() (errno set;
// ETIMEDOUT when the connection was not made within wait_ms).
inline unique_fd connect_loopback(int port, int wait_ms_ = wait_ms) {
  unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) return s;
  const int one = 1;
  setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in addr = loopback_sockaddr(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return s;
  if (errno != EINPROGRESS) return unique_fd();
  if (!wait_for(s.get(), POLLOUT, wait_ms_)) {
    errno = ETIMEDOUT;
    return unique_fd();
  }
  int pending = 0;
  socklen_t size = sizeof pending;
  if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending != 0) {
    errno = pending;
    return unique_fd();
  }
  return s;
}

// Sends all bytes on a non-blocking socket (a closed peer gives an error, not
// SIGPIPE); false when the peer stopped taking them or idle_ms passed.
inline bool send_bytes(int fd, const char* data, std::size_t n, int idle_ms = wait_ms) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      n -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN) return false;
    if (!wait_for(fd, POLLOUT, idle_ms)) return false;
  }
  return true;
}
inline bool send_bytes(int fd, std::string_view bytes, int idle_ms = wait_ms) {
  return send_bytes(fd, bytes.data(), bytes.size(), idle_ms);
}

// One read into buf: the count (>0), 0 at end of stream, -1 on an error (errno),
// -2 when idle_ms passed without anything.
inline ssize_t recv_some(int fd, char* buf, std::size_t size, int idle_ms = wait_ms) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    if (!wait_for(fd, POLLIN, idle_ms)) return -2;
  }
}

// How a read until the end went.
enum class stream_end { closed, reset, idle };

struct received {
  std::string bytes;
  stream_end end = stream_end::closed;
};

// Everything until the peer closes or resets, or idle_ms passes without a byte.
inline received recv_until_close(int fd, int idle_ms = wait_ms) {
  received got;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv_some(fd, buf, sizeof buf, idle_ms);
    if (n > 0) {
      got.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    got.end = n == 0 ? stream_end::closed : n == -1 ? stream_end::reset : stream_end::idle;
    return got;
  }
}

// Reads until the empty line that ends a header has come; the header with its
// empty line, and in *rest what came after it. nullopt when the stream ended,
// idle_ms passed or more than limit bytes came first.
inline std::optional<std::string> recv_header(int fd, std::string* rest, int idle_ms = wait_ms,
                                              std::size_t limit = 65536) {
  std::string got;
  char buf[16384];
  for (;;) {
    const std::size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      *rest = got.substr(end + 4);
      got.resize(end + 4);
      return got;
    }
    if (got.size() > limit) return std::nullopt;
    const ssize_t n = recv_some(fd, buf, sizeof buf, idle_ms);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends n bytes of the stream of seed, in pieces; false when the peer stopped
// taking them. *sum (when given) gets every byte sent.
inline bool send_stream(int fd, std::uint64_t seed, std::uint64_t n, stream_sum* sum = nullptr,
                        int idle_ms = wait_ms, std::size_t piece_size = 256 * 1024) {
  std::string piece(piece_size, '\0');
  for (std::uint64_t at = 0; at < n;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), n - at));
    stream_bytes(seed, at, piece.data(), take);
    if (sum) sum->add(piece.data(), take);
    if (!send_bytes(fd, piece.data(), take, idle_ms)) return false;
    at += take;
  }
  return true;
}

// Reads up to limit bytes (or until the stream ends) into *sum; starts with
// what *already holds. The bytes taken.
inline std::uint64_t recv_stream(int fd, std::uint64_t limit, stream_sum* sum,
                                 std::string_view already = {}, int idle_ms = wait_ms,
                                 stream_end* end = nullptr) {
  std::uint64_t taken = std::min<std::uint64_t>(already.size(), limit);
  sum->add(already.data(), static_cast<std::size_t>(taken));
  std::string buf(256 * 1024, '\0');
  stream_end how = stream_end::closed;
  while (taken < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - taken));
    const ssize_t n = recv_some(fd, buf.data(), want, idle_ms);
    if (n <= 0) {
      how = n == 0 ? stream_end::closed : n == -1 ? stream_end::reset : stream_end::idle;
      break;
    }
    sum->add(buf.data(), static_cast<std::size_t>(n));
    taken += static_cast<std::uint64_t>(n);
  }
  if (end) *end = how;
  return taken;
}

// The value of a Content-Length line of header, or nullopt.
inline std::optional<std::uint64_t> content_length(std::string_view header) {
  for (std::size_t at = 0; at < header.size();) {
    const std::size_t eol = std::min(header.find('\n', at), header.size());
    const std::string_view line = header.substr(at, eol - at);
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
      return std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
    at = eol + 1;
  }
  return std::nullopt;
}

// Asks the proxy on fd for a tunnel to authority and reads its CONNECT reply;
// "" when the reply came, byte for byte, else what went wrong.
inline std::string open_tunnel(int fd, const std::string& authority, int idle_ms = wait_ms) {
  if (!send_bytes(fd, "CONNECT " + authority + " HTTP/1.0\r\n\r\n", idle_ms)) return "cannot send CONNECT";
  const std::string reply = connect_established_reply(mordane_bin);
  // Exactly the reply's bytes: what follows comes from the server.
  std::string got(reply.size(), '\0');
  for (std::size_t at = 0; at < got.size();) {
    const ssize_t n = recv_some(fd, got.data() + at, got.size() - at, idle_ms);
    if (n <= 0) return "no CONNECT reply, got \"" + got.substr(0, at) + "\"";
    at += static_cast<std::size_t>(n);
  }
  return got == reply ? "" : "CONNECT reply \"" + got + "\"";
}

// Replaces the file at once, the way an editor saves: a reader sees the old
// file or the new one, never a part of it.
inline bool replace_file(const std::string& path, std::string_view text) {
  const std::string fresh = path + ".new";
  return write_file(fresh, text) && std::rename(fresh.c_str(), path.c_str()) == 0;
}

// ---------------------------------------------------------------------------
// The busy origin: on 127.0.0.1, each connection served in a thread of its own,
// so that it keeps up with hundreds at once. It reads one request and answers by
// its path, then closes:
//   GET  /bytes/SIZE/SEED  200 with SIZE bytes of the stream of SEED
//   GET  any other path    200 with the body path_body(PATH)
//   POST /sum/ID           reads the Content-Length body; 200 with body_report()
//   POST /slow-sum/ID      the same, read in small pieces with pauses, so that
//                          the sender keeps meeting a full window
//   POST /echo/ID          200 announcing the Content-Length of the request, then
//                          each piece of the body sent back as soon as it came
// What it sent and received is kept per path, and counted.

// The body of the answer to a GET of path, so that a mixed-up answer shows.
inline std::string path_body(std::string_view path) { return "reply to " + std::string(path) + "\n"; }

// The answer of /sum and /slow-sum: the count and checksum of the body taken.
inline std::string body_report(std::uint64_t bytes, std::uint64_t sum) {
  return std::to_string(bytes) + " " + hex64(sum);
}

inline std::string response_with(std::string_view body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// A response of the busy origin as the browser gets it through the proxy, which
// adds its Connection line to the rebuilt header.
inline std::string relayed_response(std::string_view body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

struct transfer_record {
  std::uint64_t bytes = 0;
  std::uint64_t sum = 0;
  bool complete = false;  // as many bytes as the header announced
};

class busy_origin {
 public:
  busy_origin() {
    listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback_sockaddr(0);
    socklen_t len = sizeof addr;
    const int one = 1;
    setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listen_fd_.get() < 0 || ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_.get(), 1024) != 0 ||
        getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "busy origin: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~busy_origin() {
    stop_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    {
      // Wakes every connection still waiting; each closes its own descriptor.
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_) w->thread.join();
  }
  busy_origin(const busy_origin&) = delete;
  busy_origin& operator=(const busy_origin&) = delete;

  int port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return "http://" + authority() + std::string(path); }

  // The body received on /sum/ID or /slow-sum/ID, or sent on /bytes/..., by path.
  // The origin keeps its record once its last write returns, and the proxy may
  // end the browser's connection as soon as a response it can frame is
  // complete, before that; so the record is waited for, a few seconds at most.
  std::optional<transfer_record> record(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex_);
    kept_.wait_for(lock, std::chrono::seconds(5), [&] { return records_.count(path) != 0; });
    const auto found = records_.find(path);
    if (found == records_.end()) return std::nullopt;
    return found->second;
  }

  std::uint64_t connections() const { return connections_.load(); }
  std::uint64_t answered() const { return answered_.load(); }
  std::uint64_t problems() const { return problems_.load(); }

 private:
  struct worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop() {
    while (!stop_.load()) {
      // Threads of finished connections are joined as the loop goes.
      for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->done.load()) {
          (*it)->thread.join();
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
      if (!wait_for(listen_fd_.get(), POLLIN, 50)) continue;
      const int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.insert(fd);
      }
      auto w = std::make_unique<worker>();
      worker* self = w.get();
      w->thread = std::thread([this, fd, self] {
        serve(fd);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          live_.erase(fd);
        }
        ::close(fd);
        self->done.store(true);
      });
      workers_.push_back(std::move(w));
    }
  }

  void keep(const std::string& path, const transfer_record& r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_[path] = r;
    }
    kept_.notify_all();
  }

  void serve(int fd) {
    std::string rest;
    const std::optional<std::string> header = recv_header(fd, &rest);
    if (!header) {
      problems_.fetch_add(1);
      return;
    }
    const std::size_t sp1 = header->find(' ');
    const std::size_t sp2 = header->find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      problems_.fetch_add(1);
      return;
    }
    const std::string method = header->substr(0, sp1);
    const std::string path = header->substr(sp1 + 1, sp2 - sp1 - 1);
    const auto number_after = [&](std::string_view prefix, std::size_t* end) {
      char* stop = nullptr;
      const std::uint64_t v = std::strtoull(path.c_str() + prefix.size(), &stop, 10);
      *end = static_cast<std::size_t>(stop - path.c_str());
      return v;
    };
    std::size_t end = 0;
    bool sent = false;
    if (method == "GET" && path.rfind("/bytes/", 0) == 0) {
      const std::uint64_t size = number_after("/bytes/", &end);
      const std::uint64_t seed = std::strtoull(path.c_str() + end + 1, nullptr, 10);
      stream_sum sum;
      sent = send_bytes(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n") &&
             send_stream(fd, seed, size, &sum);
      keep(path, {.bytes = sum.bytes, .sum = sum.value(), .complete = sent});
    } else if (method == "POST" && (path.rfind("/sum/", 0) == 0 || path.rfind("/slow-sum/", 0) == 0)) {
      const bool slow = path.rfind("/slow-sum/", 0) == 0;
      const std::uint64_t length = content_length(*header).value_or(0);
      stream_sum sum;
      const std::uint64_t taken = slow ? recv_slowly(fd, length, &sum, rest)
                                       : recv_stream(fd, length, &sum, rest);
      keep(path, {.bytes = taken, .sum = sum.value(), .complete = taken == length});
      sent = send_bytes(fd, response_with(body_report(taken, sum.value())));
    } else if (method == "POST" && path.rfind("/echo/", 0) == 0) {
      const std::uint64_t length = content_length(*header).value_or(0);
      stream_sum sum;
      sent = send_bytes(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n") &&
             echo(fd, length, &sum, rest);
      keep(path, {.bytes = sum.bytes, .sum = sum.value(), .complete = sent});
    } else if (method == "GET") {
      sent = send_bytes(fd, response_with(path_body(path)));
    }
    if (sent) {
      answered_.fetch_add(1);
    } else {
      problems_.fetch_add(1);
    }
  }

  // Takes limit bytes in pieces of 4 KiB with a pause of 1 ms after every
  // fourth: the proxy's writes meet a full window again and again.
  static std::uint64_t recv_slowly(int fd, std::uint64_t limit, stream_sum* sum, std::string_view already) {
    std::uint64_t taken = std::min<std::uint64_t>(already.size(), limit);
    sum->add(already.data(), static_cast<std::size_t>(taken));
    char buf[4096];
    for (int pieces = 0; taken < limit; ++pieces) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - taken));
      const ssize_t n = recv_some(fd, buf, want);
      if (n <= 0) break;
      sum->add(buf, static_cast<std::size_t>(n));
      taken += static_cast<std::uint64_t>(n);
      if (pieces % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return taken;
  }

  // Sends back each piece of limit bytes as it comes; false when either
  // direction stopped first.
  static bool echo(int fd, std::uint64_t limit, stream_sum* sum, std::string_view already) {
    std::uint64_t taken = std::min<std::uint64_t>(already.size(), limit);
    sum->add(already.data(), static_cast<std::size_t>(taken));
    if (!send_bytes(fd, already.substr(0, static_cast<std::size_t>(taken)))) return false;
    std::string buf(65536, '\0');
    while (taken < limit) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - taken));
      const ssize_t n = recv_some(fd, buf.data(), want);
      if (n <= 0) return false;
      sum->add(buf.data(), static_cast<std::size_t>(n));
      if (!send_bytes(fd, buf.data(), static_cast<std::size_t>(n))) return false;
      taken += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  unique_fd listen_fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::list<std::unique_ptr<worker>> workers_;  // the acceptor's alone
  std::mutex mutex_;
  std::condition_variable kept_;
  std::set<int> live_;
  std::map<std::string, transfer_record> records_;
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> problems_{0};
};

// ---------------------------------------------------------------------------
// The listener's children, from /proc.

// The processes (zombies included) whose parent is pid.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "PID (COMMAND) STATE PPID ...": the command may hold blanks and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    const long parent = std::strtol(line.c_str() + close + 4, nullptr, 10);
    if (parent == pid) found.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
  }
  closedir(proc);
  return found;
}

// Waits (at most timeout_ms) until pid has no child left; those still there.
inline std::vector<pid_t> wait_childless(pid_t pid, int timeout_ms) {
  const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<pid_t> left = children_of(pid);
    if (left.empty() || ms_until(deadline) == 0) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The inodes of every TCP socket of this network namespace, from /proc/net/tcp.
inline std::set<unsigned long> tcp_socket_inodes() {
  std::set<unsigned long> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    for (int i = 0; i < 10 && fields >> field; ++i) {
    }
    if (fields) inodes.insert(std::strtoul(field.c_str(), nullptr, 10));
  }
  return inodes;
}

// The children of pid that hold a TCP socket (a connection, in the proxy's case).
inline std::vector<pid_t> children_holding_connections(pid_t pid) {
  std::vector<pid_t> holding;
  const std::set<unsigned long> tcp = tcp_socket_inodes();
  for (const pid_t child : children_of(pid)) {
    const std::string fds = "/proc/" + std::to_string(child) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) continue;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
      char target[64] = "";
      const std::string link = fds + "/" + entry->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && tcp.count(inode) > 0) found = true;
    }
    closedir(dir);
    if (found) holding.push_back(child);
  }
  return holding;
}

// Waits (at most timeout_ms) until no child of the listener serves a
// connection any more; those still serving one. With a fresh child per
// connection that is: no child left at all. Long-lived workers stay, idle,
// and hold no connection.
inline std::vector<pid_t> wait_connections_finished(pid_t pid, int timeout_ms) {
  if (fresh_child_mode()) return wait_childless(pid, timeout_ms);
  const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<pid_t> left = children_holding_connections(pid);
    if (left.empty() || ms_until(deadline) == 0) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace mordane::e2e
