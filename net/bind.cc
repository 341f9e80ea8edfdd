// net/bind.cc: IPv4 address lookup, the listening socket and accepting browsers.
#include "net/bind.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/records.h"

namespace mordane {

namespace {

// Pending connections the kernel queues for the accept loop. Five is too few:
// a browser opens several connections at once and the surplus gets refused;
// and while every worker is busy, connections wait here rather than anywhere
// else (the system caps the value at its own limit).
constexpr int listen_backlog = 4096;

// One resolver attempt; INADDR_NONE with errno EINVAL or EPROTOTYPE on failure.
std::uint32_t resolve_once(const char* host) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    errno = EINVAL;
    return INADDR_NONE;
  }
  std::uint32_t address = INADDR_NONE;
  if (found->ai_family != AF_INET || found->ai_addr == nullptr) {
    errno = EPROTOTYPE;
  } else {
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    // The resolver reads dotted text too; the all-ones address it may give back
    // is the failure value and cannot name a server.
    if (address == INADDR_NONE) errno = EINVAL;
  }
  freeaddrinfo(found);
  return address;
}

}  // namespace

std::uint32_t lookup_ipv4(const char* host) {
  if (host == nullptr || *host == '\0') return 0;
  in_addr dotted = {};
  if (inet_aton(host, &dotted) != 0 && dotted.s_addr != INADDR_NONE) return dotted.s_addr;
  // A resolver that stumbled once often answers the second time.
  std::uint32_t address = resolve_once(host);
  if (address == INADDR_NONE) address = resolve_once(host);
  return address;
}

int open_listener(const char* host, int port) {
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  local.sin_addr.s_addr = lookup_ipv4(host);
  if (local.sin_addr.s_addr == INADDR_NONE) return -1;

  unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return -1;
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return errno == EADDRINUSE ? -2 : -1;
  while (listen(fd.get(), listen_backlog) != 0)
    if (errno != EINTR) return -1;
  return fd.release();
}

int defer_accept(int listen_fd, int seconds) {
  return setsockopt(listen_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

int take_connection(int listen_fd, peer_address* peer) {
  sockaddr_in remote = {};
  socklen_t size = sizeof remote;
  int fd;
  do {
    size = sizeof remote;
    fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&remote), &size);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (peer != nullptr) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text);
    peer->text = text;
    peer->addr = ntohl(remote.sin_addr.s_addr);
  }
  return fd;
}

}  // namespace mordane
