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
#include <vector>

#include "net/bind.h"
#include "net/socks4.h"

namespace mordane {

namespace {

using steady = std::chrono::steady_clock;

// Waits for fd to become writable until deadline, even when signals
// interrupt the wait. 1 writable (revents in *events), 0 time-out, -1 failure.
int wait_writable(int fd, steady::time_point deadline, short* events) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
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

// A socket connected to remote, waiting for the answer until deadline, or -1
// with errno set (EINPROGRESS when no answer came in time).
int connect_until(const sockaddr_storage& remote, socklen_t size, steady::time_point deadline) {
  unique_fd fd(socket(remote.ss_family, SOCK_STREAM, 0));
  if (fd.get() < 0) return -1;
  const int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Non-blocking only for the connect, so that its wait can be bounded.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags != -1) fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), size) == 0) break;
    if (errno == EINTR) continue;
    // After an interrupted attempt the first one goes on in the background.
    if (errno == EINPROGRESS || errno == EALREADY || errno == EISCONN) break;
    return -1;
  }
  if (flags != -1) fcntl(fd.get(), F_SETFL, flags);

  short events = 0;
  const int ready = wait_writable(fd.get(), deadline, &events);
  if (ready == 0) {
    errno = EINPROGRESS;  // no answer in time: the connect is still under way
    return -1;
  }
  if (ready < 0) return -1;

  // A refused or unreachable server shows only now: fail with its own error
  // rather than hand on a socket whose first write would fail.
  int pending = 0;
  socklen_t pending_size = sizeof pending;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &pending_size) != 0) return -1;
  if (pending != 0) {
    errno = pending;
    return -1;
  }
  if (!(events & POLLOUT)) {
    errno = ENOTCONN;
    return -1;
  }
  return fd.release();
}

}  // namespace

int open_server_socket(const char* host, int port, conn_state& conn) {
  // An empty host would look up as the wildcard address, which connects to
  // this machine itself; no request may name that by leaving the host out.
  if (host == nullptr || *host == '\0') {
    errno = EINVAL;
    return -1;
  }
  const std::vector<net_address> addresses = lookup_addresses(host);
  if (addresses.empty()) return -1;

  // Every address of the name in the resolver's order, within one connect
  // wait: each address gets an equal share of the time still left, so one
  // that never answers leaves time for the others.
  const steady::time_point deadline = steady::now() + connect_wait;
  bool refused = false;
  int err = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    sockaddr_storage remote;
    const socklen_t size = socket_address(addresses[i], port, &remote);
    if (connect_guard && !connect_guard(conn, reinterpret_cast<const sockaddr&>(remote))) {
      refused = true;
      continue;
    }
    const auto left = deadline - steady::now();
    const auto share = left / static_cast<int>(addresses.size() - i);
    const int fd = connect_until(remote, size, steady::now() + share);
    if (fd >= 0) return fd;
    err = errno;
  }
  // The guard's refusal (the access list's) is what the browser is told: it is the one
  // the user can change.
  errno = refused ? EPERM : err;
  return -1;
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
