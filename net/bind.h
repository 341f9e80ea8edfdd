// net/bind.h: address lookup, the listening socket and accepting browsers.
#pragma once
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/records.h"

namespace mordane {

// Every address of host, in the resolver's order and without repeats. A
// numeric host (dotted IPv4 in any form inet_aton reads, or an IPv6 literal
// with or without its brackets) is that address alone and asks no resolver;
// a missing or empty host is 0.0.0.0. Empty with errno EINVAL when a name
// does not resolve (after two attempts) or names only 255.255.255.255.
std::vector<net_address> lookup_addresses(const char* host);

// address and port as a socket address of its family (sockaddr_in for an
// IPv4 address); returns its length.
socklen_t socket_address(const net_address& address, int port, sockaddr_storage* out);
// The address of an AF_INET or AF_INET6 socket address (an IPv4-mapped IPv6
// one is the IPv4 address), and its port in *port when port is given.
net_address address_of(const sockaddr& from, int* port = nullptr);

// The listening socket, -2 when the address is in use, -1 otherwise (errno
// set). A name listens on its first IPv4 address, or on its first address
// when it has none; "[::]" listens on every interface of both families.
int open_listener(const char* host, int port);

// Lets the kernel hold a new connection until its first bytes come (at most
// about seconds), so that no process waits for a browser that sends nothing.
// 0, or -1 (errno set) where the system cannot.
int defer_accept(int listen_fd, int seconds);

struct peer_address {
  std::string text;  // address_text: a dotted quad, or an IPv6 address
  net_address addr;
};
// The accepted socket with *peer filled, or -1 (errno set).
int take_connection(int listen_fd, peer_address* peer);

// True when the accepted socket fd has nothing to read yet and the kernel
// held it back under defer_accept until its time was out: the browser has
// sent nothing for that whole time. (A connection the kernel did not hold
// back, such as one it let in by a SYN cookie, is not one of them.)
bool waited_out_deferral(int fd);

}  // namespace mordane
