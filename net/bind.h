// net/bind.h: IPv4 address lookup, the listening socket and accepting browsers.
#pragma once
#include <cstdint>
#include <string>

namespace mordane {

// Network byte order; 0 for a missing or empty host; INADDR_NONE (all ones)
// on failure with errno EINVAL (unknown name) or EPROTOTYPE.
std::uint32_t lookup_ipv4(const char* host);
// The listening socket, -2 when the address is in use, -1 otherwise (errno set).
int open_listener(const char* host, int port);

// Lets the kernel hold a new connection until its first bytes come (at most
// about seconds), so that no process waits for a browser that sends nothing.
// 0, or -1 (errno set) where the system cannot.
int defer_accept(int listen_fd, int seconds);

struct peer_address {
  std::string text;        // dotted decimal
  std::uint32_t addr = 0;  // host byte order
};
// The accepted socket with *peer filled, or -1 (errno set).
int take_connection(int listen_fd, peer_address* peer);

}  // namespace mordane
