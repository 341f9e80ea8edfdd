// net/conn.cc: outgoing connections with the connect guard's check and a
// bounded connect wait, and the connect operations of the gateway rows.
#include "net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "net/bind.h"
#include "net/socks4.h"

namespace mordane {

namespace {

// Waits for fd to become writable, at most connect_wait in all, even when
// signals interrupt the wait. 1 writable (revents in *events), 0 time-out, -1 failure.
int wait_writable(int fd, short* events) {
  const auto deadline = std::chrono::steady_clock::now() + connect_wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd watch = {.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = poll(&watch, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) {
      *events = watch.revents;
      return 1;
    }
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Connects fd to remote, waiting at most connect_wait for the answer: 0
// connected, else -1 with errno set (EINPROGRESS when no answer came in time).
int connect_within_wait(int fd, const sockaddr_in& remote) {
  // Non-blocking only for the connect, so that its wait can be bounded.
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) break;
    if (errno == EINTR) continue;
    // After an interrupted attempt the first one goes on in the background.
    if (errno == EINPROGRESS || errno == EALREADY || errno == EISCONN) break;
    return -1;
  }

  if (flags != -1) fcntl(fd, F_SETFL, flags);

  short events = 0;
  const int ready = wait_writable(fd, &events);
  if (ready == 0) {
    errno = EINPROGRESS;  // no answer in time: the connect is still under way
    return -1;
  }
  if (ready < 0) return -1;

  // A refused or unreachable server shows only now: fail with its own error
  // rather than hand on a socket whose first write would fail.
  int pending = 0;
  socklen_t size = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return -1;
  if (pending != 0) {
    errno = pending;
    return -1;
  }
  if (!(events & POLLOUT)) {
    errno = ENOTCONN;
    return -1;
  }
  return 0;
}

}  // namespace

int open_server_socket(const char* host, int port, conn_state& conn) {
  // An empty host would look up as the wildcard address, which connects to
  // this machine itself; no request may name that by leaving the host out.
  if (host == nullptr || *host == '\0') {
    errno = EINVAL;
    return -1;
  }
  const std::uint32_t address = lookup_ipv4(host);
  if (address == INADDR_NONE) return -1;

  sockaddr_in remote = {};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  remote.sin_addr.s_addr = address;
  if (connect_guard && !connect_guard(conn, reinterpret_cast<const sockaddr&>(remote))) {
    errno = EPERM;
    return -1;
  }

  unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return -1;
  const int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (connect_within_wait(fd.get(), remote) != 0) return -1;
  return fd.release();
}

int dial_direct(const gateway_proto& gateway, request_info& req, conn_state& conn) {
  if (gateway.parent_host)
    return open_server_socket(gateway.parent_host->c_str(), gateway.parent_port, conn);
  return open_server_socket(req.host ? req.host->c_str() : nullptr, req.port, conn);
}

int gateway_connect(const gateway_proto& gateway, request_info& req, conn_state& conn) {
  switch (gateway.connect_op) {
    case connect_kind::direct:
      return dial_direct(gateway, req, conn);
    case connect_kind::socks4:
      return socks4_connect(gateway, req, conn);
  }
  errno = EINVAL;
  return -1;
}

}  // namespace mordane
