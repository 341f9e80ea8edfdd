// net/bind.cc: address lookup, the listening socket and accepting browsers.
#include "net/bind.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/records.h"

namespace mordane {

namespace {

// Pending connections the kernel queues for the accept loop. Five is too few:
// a browser opens several connections at once and the surplus gets refused;
// and while every worker is busy, connections wait here rather than anywhere
// else (the system caps the value at its own limit).
constexpr int listen_backlog = 4096;

// 255.255.255.255 reaches no server, and its dotted text is what the lookup
// of old took for its failure value: it is no address here either.
const net_address ipv4_broadcast = ipv4_address(0xffffffff);

// One resolver attempt: the name's addresses in the resolver's order, or
// empty with errno EINVAL.
std::vector<net_address> resolve_once(const char* host) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<net_address> addresses;
  if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_addr == nullptr ||
          (entry->ai_family != AF_INET && entry->ai_family != AF_INET6))
        continue;
      const net_address address = address_of(*entry->ai_addr);
      if (address == ipv4_broadcast) continue;
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
        addresses.push_back(address);
    }
    freeaddrinfo(found);
  }
  if (addresses.empty()) errno = EINVAL;
  return addresses;
}

}  // namespace

std::vector<net_address> lookup_addresses(const char* host) {
  if (host == nullptr || *host == '\0') return {ipv4_address(0)};
  if (const std::optional<net_address> numeric = numeric_address(host)) {
    if (*numeric != ipv4_broadcast) return {*numeric};
  }
  // A literal in brackets is no name: what did not read as one is no host.
  if (*host == '[') {
    errno = EINVAL;
    return {};
  }
  // A resolver that stumbled once often answers the second time.
  std::vector<net_address> addresses = resolve_once(host);
  if (addresses.empty()) addresses = resolve_once(host);
  return addresses;
}

socklen_t socket_address(const net_address& address, int port, sockaddr_storage* out) {
  *out = {};
  const auto net_port = htons(static_cast<std::uint16_t>(port));
  if (is_ipv4(address)) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    v4->sin_port = net_port;
    v4->sin_addr.s_addr = htonl(ipv4_of(address));
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = net_port;
  std::memcpy(&v6->sin6_addr, address.bytes.data(), address.bytes.size());
  return sizeof(sockaddr_in6);
}

net_address address_of(const sockaddr& from, int* port) {
  net_address address;
  if (from.sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &from, sizeof v6);
    std::memcpy(address.bytes.data(), &v6.sin6_addr, address.bytes.size());
    if (port) *port = ntohs(v6.sin6_port);
  } else {
    sockaddr_in v4;
    std::memcpy(&v4, &from, sizeof v4);
    address = ipv4_address(ntohl(v4.sin_addr.s_addr));
    if (port) *port = ntohs(v4.sin_port);
  }
  return address;
}

int open_listener(const char* host, int port) {
  const std::vector<net_address> addresses = lookup_addresses(host);
  if (addresses.empty()) return -1;
  // A browser set to the IPv4 address of a name keeps reaching the proxy.
  auto chosen = std::find_if(addresses.begin(), addresses.end(), is_ipv4);
  if (chosen == addresses.end()) chosen = addresses.begin();
  sockaddr_storage local;
  const socklen_t size = socket_address(*chosen, port, &local);

  unique_fd fd(socket(local.ss_family, SOCK_STREAM, 0));
  if (fd.get() < 0) return -1;
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (local.ss_family == AF_INET6) {
    // "[::]" takes IPv4 browsers too (as ::ffff:a.b.c.d), whatever the
    // system's default; any other IPv6 address is that address alone.
    const int v6_only = *chosen == net_address{} ? 0 : 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), size) != 0)
    return errno == EADDRINUSE ? -2 : -1;
  while (listen(fd.get(), listen_backlog) != 0)
    if (errno != EINTR) return -1;
  return fd.release();
}

int defer_accept(int listen_fd, int seconds) {
  return setsockopt(listen_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

bool waited_out_deferral(int fd) {
  char byte;
  if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
    return false;
  // While it defers a connection the kernel sends its SYN-ACK again at each
  // step of the wait; the accepted socket counts those as retransmissions.
  tcp_info info = {};
  socklen_t size = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_total_retrans > 0;
}

int take_connection(int listen_fd, peer_address* peer) {
  sockaddr_storage remote = {};
  socklen_t size = sizeof remote;
  int fd;
  do {
    size = sizeof remote;
    fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&remote), &size);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (peer != nullptr) {
    // An IPv4 browser on a socket of both families is its IPv4 address.
    peer->addr = address_of(reinterpret_cast<const sockaddr&>(remote));
    peer->text = address_text(peer->addr);
  }
  return fd;
}

}  // namespace mordane
