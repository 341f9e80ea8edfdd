// net/conn_test.cc: outgoing connections to loopback listeners and closed ports.
#include "net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "filters/acl.h"
#include "net/bind.h"
#include "rules/loaders.h"
#include "tests/support/support.h"

namespace mordane {
namespace {

using support::bound_port;
using support::readable_within;

// A loopback listener on a port of its own.
struct loopback_server {
  unique_fd listener{open_listener("127.0.0.1", 0)};
  int port() const { return bound_port(listener.get()); }
  // The next connection that reached the listener, or -1 when none is waiting.
  unique_fd take(int timeout_ms = 10'000) const {
    if (!readable_within(listener.get(), timeout_ms)) return unique_fd();
    peer_address peer;
    return unique_fd(take_connection(listener.get(), &peer));
  }
};

// Bytes written on one end arrive on the other, both ways.
void expect_connected(int a, int b) {
  ASSERT_EQ(write(a, "ping", 4), 4);
  ASSERT_TRUE(readable_within(b, 10'000));
  char buffer[8] = {};
  EXPECT_EQ(read(b, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "ping");
  ASSERT_EQ(write(b, "pong", 4), 4);
  ASSERT_TRUE(readable_within(a, 10'000));
  char back[8] = {};
  EXPECT_EQ(read(a, back, sizeof back), 4);
  EXPECT_STREQ(back, "pong");
}

TEST(OpenServerSocket, ConnectsToAListeningPortAndStaysBlocking) {
  loopback_server server;
  ASSERT_GE(server.listener.get(), 0);
  conn_state conn;

  unique_fd fd(open_server_socket("127.0.0.1", server.port(), conn));
  ASSERT_GE(fd.get(), 0);
  const int flags = fcntl(fd.get(), F_GETFL);
  ASSERT_NE(flags, -1);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  ASSERT_EQ(getsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
  EXPECT_NE(nodelay, 0);

  unique_fd accepted = server.take();
  ASSERT_GE(accepted.get(), 0);
  expect_connected(fd.get(), accepted.get());
}

TEST(OpenServerSocket, ResolvesTheHostByName) {
  loopback_server server;
  ASSERT_GE(server.listener.get(), 0);
  conn_state conn;
  unique_fd fd(open_server_socket("localhost", server.port(), conn));
  ASSERT_GE(fd.get(), 0);
  unique_fd accepted = server.take();
  ASSERT_GE(accepted.get(), 0);
  expect_connected(fd.get(), accepted.get());
}

TEST(OpenServerSocket, RefusedPortFailsAtOnce) {
  const support::refused_port closed;
  ASSERT_GT(closed.port(), 0);
  conn_state conn;
  errno = 0;
  EXPECT_EQ(open_server_socket("127.0.0.1", closed.port(), conn), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(OpenServerSocket, HostWithoutAddressIsEinval) {
  // "255.255.255.255" fails the lookup without asking any resolver; an empty
  // host would be the wildcard address, which connects to this machine.
  conn_state conn;
  for (const char* host : {"255.255.255.255", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(host ? host : "(none)");
    errno = 0;
    EXPECT_EQ(open_server_socket(host, 80, conn), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

// The access list sees the browser's address with port 0 and the address and
// port actually connected to, both in host byte order.
TEST(OpenServerSocket, AccessListRefusalIsEperm) {
  loopback_server server;
  ASSERT_GE(server.listener.get(), 0);
  const int port = server.port();

  auto rules = std::make_shared<rule_file>();
  // Everything is permitted except 127.0.0.5 reaching 127.0.0.1 on this port;
  // the last entry is consulted first.
  net_address whole;
  whole.bytes.fill(0xff);
  rules->acls.push_back({.source = {}, .destination = {}, .action = 1});
  rules->acls.push_back(
      {.source = {.ip_address = ipv4_address(0x7f000005), .net_mask = whole, .port_number = 0},
       .destination = {.ip_address = ipv4_address(0x7f000001), .net_mask = whole,
                       .port_number = port},
       .action = 2});
  const connect_guard_fn saved_guard = std::exchange(connect_guard, acl_permits_connect);
  conn_state refused;
  refused.client_addr = ipv4_address(0x7f000005);
  refused.acl_rules = rules;

  errno = 0;
  EXPECT_EQ(open_server_socket("127.0.0.1", port, refused), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_LT(server.take(0).get(), 0) << "a refused connection reached the server";

  conn_state permitted;
  permitted.client_addr = ipv4_address(0x7f000006);
  permitted.acl_rules = rules;
  unique_fd fd(open_server_socket("127.0.0.1", port, permitted));
  EXPECT_GE(fd.get(), 0);
  connect_guard = saved_guard;
}

// The guard is asked with the address and port about to be connected to; a
// refusal is EPERM before any packet leaves, and an unset guard permits.
sockaddr_in guarded_server;
TEST(OpenServerSocket, AsksTheConnectGuardFirst) {
  loopback_server server;
  ASSERT_GE(server.listener.get(), 0);
  const int port = server.port();
  conn_state conn;

  const connect_guard_fn saved_guard = std::exchange(
      connect_guard, [](const conn_state&, const sockaddr& to) {
        std::memcpy(&guarded_server, &to, sizeof guarded_server);
        return false;
      });
  errno = 0;
  EXPECT_EQ(open_server_socket("127.0.0.1", port, conn), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(guarded_server.sin_family, AF_INET);
  EXPECT_EQ(ntohl(guarded_server.sin_addr.s_addr), 0x7f000001u);
  EXPECT_EQ(ntohs(guarded_server.sin_port), port);
  EXPECT_LT(server.take(0).get(), 0) << "a refused connection reached the server";

  connect_guard = nullptr;
  unique_fd fd(open_server_socket("127.0.0.1", port, conn));
  EXPECT_GE(fd.get(), 0);
  connect_guard = saved_guard;
}

TEST(DialDirect, GoesToTheOriginWithoutAParent) {
  loopback_server server;
  ASSERT_GE(server.listener.get(), 0);
  request_info req;
  req.host = "127.0.0.1";
  req.port = server.port();
  conn_state conn;
  unique_fd fd(dial_direct(default_gateway, req, conn));
  ASSERT_GE(fd.get(), 0);
  unique_fd accepted = server.take();
  ASSERT_GE(accepted.get(), 0);
  expect_connected(fd.get(), accepted.get());
}

TEST(DialDirect, GoesToTheParentProxyWhenTheGatewayNamesOne) {
  loopback_server parent;
  ASSERT_GE(parent.listener.get(), 0);
  gateway_proto gateway = default_gateway;
  gateway.parent_host = "127.0.0.1";
  gateway.parent_port = parent.port();
  // The request's own host would fail its lookup: it is never looked up.
  request_info req;
  req.host = "255.255.255.255";
  req.port = 80;
  conn_state conn;
  unique_fd fd(dial_direct(gateway, req, conn));
  ASSERT_GE(fd.get(), 0);
  unique_fd accepted = parent.take();
  ASSERT_GE(accepted.get(), 0);
  expect_connected(fd.get(), accepted.get());
}

TEST(GatewayConnect, RunsTheRowsConnectOperation) {
  loopback_server server;
  ASSERT_GE(server.listener.get(), 0);
  request_info req;
  req.host = "127.0.0.1";
  req.port = server.port();
  conn_state conn;

  for (const gateway_proto* row = gateway_table; row->proto_name; ++row) {
    SCOPED_TRACE(row->proto_name);
    errno = 0;
    unique_fd fd(gateway_connect(*row, req, conn));
    if (row->connect_op == connect_kind::direct) {
      ASSERT_GE(fd.get(), 0);
      unique_fd accepted = server.take();
      EXPECT_GE(accepted.get(), 0);
    } else {
      // The built-in SOCKS rows name no SOCKS server.
      EXPECT_EQ(fd.get(), -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_LT(server.take(0).get(), 0);
    }
  }
}

}  // namespace
}  // namespace mordane
