// tests/support/support_test.cc: the refused port that tests name as "a server
// that refuses": refused on every loopback address, and nobody else's while held.
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace mordane::support {
namespace {

// An address of either family with a port.
struct endpoint {
  sockaddr_storage addr = {};
  socklen_t size = 0;
};

endpoint endpoint_of(const char* address, int port) {
  endpoint e;
  auto* four = reinterpret_cast<sockaddr_in*>(&e.addr);
  auto* six = reinterpret_cast<sockaddr_in6*>(&e.addr);
  if (inet_pton(AF_INET, address, &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    four->sin_port = htons(static_cast<std::uint16_t>(port));
    e.size = sizeof *four;
  } else if (inet_pton(AF_INET6, address, &six->sin6_addr) == 1) {
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(static_cast<std::uint16_t>(port));
    e.size = sizeof *six;
  }
  return e;
}

// The errno of a connect to address:port, 0 when it connected.
int connect_error(const char* address, int port) {
  endpoint e = endpoint_of(address, port);
  const int fd = socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int error = connect(fd, reinterpret_cast<sockaddr*>(&e.addr), e.size) == 0 ? 0 : errno;
  close(fd);
  return error;
}

// How the other socket asks for the port, as the peers and the proxy do.
enum class reuse { none, address, address_and_port };

// The errno of a bind to address:port, 0 when it was bound (and closed again).
int bind_error(const char* address, int port, reuse how) {
  endpoint e = endpoint_of(address, port);
  const int fd = socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int on = 1;
  if (how != reuse::none) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (how == reuse::address_and_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  const int error = bind(fd, reinterpret_cast<sockaddr*>(&e.addr), e.size) == 0 ? 0 : errno;
  close(fd);
  return error;
}

bool has_ipv6() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const endpoint e = endpoint_of("::1", 0);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.size) == 0;
  close(fd);
  return bound;
}

const char* const loopback_addresses[] = {"127.0.0.1", "127.0.0.2", "::1"};

TEST(RefusedPort, ConnectsAreRefusedOnEveryLoopbackAddress) {
  const refused_port refused;
  ASSERT_GT(refused.port(), 0);
  for (const char* address : loopback_addresses) {
    SCOPED_TRACE(address);
    if (std::strchr(address, ':') && !has_ipv6()) continue;
    EXPECT_EQ(connect_error(address, refused.port()), ECONNREFUSED);
  }
  EXPECT_EQ(refused.authority(), "127.0.0.1:" + std::to_string(refused.port()));
  EXPECT_EQ(refused.authority("localhost"), "localhost:" + std::to_string(refused.port()));
}

TEST(RefusedPort, NoOtherSocketBindsItWhileHeld) {
  const refused_port refused;
  ASSERT_GT(refused.port(), 0);
  const char* const addresses[] = {"127.0.0.1", "0.0.0.0", "::1", "::"};
  for (const char* address : addresses) {
    if (std::strchr(address, ':') && !has_ipv6()) continue;
    for (const reuse how : {reuse::none, reuse::address, reuse::address_and_port}) {
      SCOPED_TRACE(std::string(address) + " reuse " + std::to_string(static_cast<int>(how)));
      EXPECT_EQ(bind_error(address, refused.port(), how), EADDRINUSE);
    }
  }
}

TEST(RefusedPort, GivesThePortUpWhenItGoes) {
  // Another test may take the port in the moment between the two: a few tries.
  bool freed = false;
  for (int attempt = 0; attempt < 5 && !freed; ++attempt) {
    int port = 0;
    {
      const refused_port refused;
      ASSERT_GT(refused.port(), 0);
      port = refused.port();
    }
    freed = bind_error("127.0.0.1", port, reuse::none) == 0;
  }
  EXPECT_TRUE(freed) << "the port stays bound after the refused_port is gone";
}

}  // namespace
}  // namespace mordane::support
