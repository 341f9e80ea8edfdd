// net/bind_test.cc: address lookup, the listening socket and accepting browsers,
// over loopback.
#include "net/bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/records.h"
#include "tests/support/support.h"

namespace mordane {
namespace {

using support::bound_port;
using support::readable_within;

// Runs probe in a child process inside a network namespace of its own, where
// only a down loopback exists: a name lookup there fails on this machine and
// never asks a resolver elsewhere. Returns the probe's result (0..199), or
// skips the test when no namespace can be made.
int run_without_network(const std::function<int()>& probe) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(200);
    _exit(probe());
  }
  int status = 0;
  for (int waited_ms = 0; waited_ms < 30'000; waited_ms += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// A client socket from source (a 127.0.0.x address) to 127.0.0.1:port.
unique_fd connect_from(const char* source, const char* target, int port) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in from = {};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, target, &to.sin_addr);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    fd.reset();
  return fd;
}

// The one IPv4 address a lookup gives (host byte order), or 0xffffffff.
std::uint32_t only_ipv4(const char* host) {
  const std::vector<net_address> found = lookup_addresses(host);
  if (found.size() != 1 || !is_ipv4(found[0])) return 0xffffffff;
  return ipv4_of(found[0]);
}

TEST(LookupAddresses, ReadsEveryDottedForm) {
  struct dotted { const char* text; std::uint32_t host_order; };
  const dotted cases[] = {
      {"127.0.0.1", 0x7f000001},   {"192.0.2.10", 0xc000020a},
      {"0177.0.0.02", 0x7f000002}, {"0x7f.0x0.0x0.0x3", 0x7f000003},
      {"127.1", 0x7f000001},       {"127.0.772", 0x7f000304},
      {"2130706433", 0x7f000001},  {"0x7f000004", 0x7f000004},
      {"0.0.0.0", 0},              {"255.255.255.254", 0xfffffffe},
  };
  for (const dotted& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(only_ipv4(c.text), c.host_order);
  }
}

TEST(LookupAddresses, ReadsIpv6LiteralsWithOrWithoutBrackets) {
  struct literal { const char* text; const char* address; };
  const literal cases[] = {
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"[2001:DB8:0:0::0:1]", "2001:db8::1"},
      {"[::]", "::"},
      // A mapped address is the IPv4 one.
      {"[::ffff:127.0.0.2]", "127.0.0.2"},
      {"[::ffff:7f00:3]", "127.0.0.3"},
  };
  for (const literal& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<net_address> found = lookup_addresses(c.text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(address_text(found[0]), c.address);
  }
  // Brackets hold an IPv6 address and nothing else; no name is looked up.
  for (const char* text : {"[127.0.0.1]", "[localhost]", "[::1", "[::1]:80", "[fe80::1%lo]"}) {
    SCOPED_TRACE(text);
    errno = 0;
    EXPECT_TRUE(lookup_addresses(text).empty());
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(LookupAddresses, MissingHostIsTheWildcard) {
  EXPECT_EQ(only_ipv4(nullptr), 0u);
  EXPECT_EQ(only_ipv4(""), 0u);
}

TEST(LookupAddresses, AllOnesTextIsNoAddress) {
  // The all-ones address reaches no server: its dotted text is handed to
  // the resolver, which reads it as a number again, and the lookup fails.
  for (const char* text : {"255.255.255.255", "0xffffffff", "4294967295"}) {
    SCOPED_TRACE(text);
    errno = 0;
    EXPECT_TRUE(lookup_addresses(text).empty());
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(LookupAddresses, ResolvesNamesThroughTheHostsFileToEveryAddress) {
  const std::vector<net_address> found = lookup_addresses("localhost");
  ASSERT_FALSE(found.empty());
  EXPECT_NE(std::find(found.begin(), found.end(), ipv4_address(0x7f000001)), found.end());
  // Each address once, however many lines of the hosts file name it.
  for (std::size_t i = 0; i < found.size(); ++i)
    EXPECT_EQ(std::count(found.begin(), found.end(), found[i]), 1) << address_text(found[i]);
}

TEST(LookupAddresses, UnknownNameFailsWithEinval) {
  const int result = run_without_network([] {
    errno = 0;
    if (!lookup_addresses("no-such-host.invalid").empty()) return 1;
    return errno == EINVAL ? 0 : 2;
  });
  if (result == 200) GTEST_SKIP() << "no network namespace available";
  EXPECT_EQ(result, 0);
}

TEST(OpenListener, UnresolvableHostFailsWithEinval) {
  const int result = run_without_network([] {
    errno = 0;
    if (open_listener("no-such-host.invalid", 0) != -1) return 1;
    return errno == EINVAL ? 0 : 2;
  });
  if (result == 200) GTEST_SKIP() << "no network namespace available";
  EXPECT_EQ(result, 0);
}

TEST(OpenListener, SecondListenerOnThePortIsInUse) {
  unique_fd first(open_listener("127.0.0.1", 0));
  ASSERT_GE(first.get(), 0);
  const int port = bound_port(first.get());
  ASSERT_GT(port, 0);

  errno = 0;
  EXPECT_EQ(open_listener("127.0.0.1", port), -2);
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST(OpenListener, NoHostAcceptsOnEveryLocalAddress) {
  unique_fd listener(open_listener(nullptr, 0));
  ASSERT_GE(listener.get(), 0);
  const int port = bound_port(listener.get());
  for (const char* target : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(target);
    unique_fd client = connect_from("127.0.0.1", target, port);
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(readable_within(listener.get(), 10'000));
    peer_address peer;
    unique_fd accepted(take_connection(listener.get(), &peer));
    EXPECT_GE(accepted.get(), 0);
  }
}

TEST(TakeConnection, RecordsThePeerAsTextAndNumber) {
  unique_fd listener(open_listener("127.0.0.1", 0));
  ASSERT_GE(listener.get(), 0);
  const int port = bound_port(listener.get());

  struct peer_case { const char* source; std::uint32_t host_order; };
  for (const peer_case& c : {peer_case{"127.0.0.7", 0x7f000007}, peer_case{"127.1.2.3", 0x7f010203}}) {
    SCOPED_TRACE(c.source);
    unique_fd client = connect_from(c.source, "127.0.0.1", port);
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(readable_within(listener.get(), 10'000));
    peer_address peer;
    unique_fd accepted(take_connection(listener.get(), &peer));
    ASSERT_GE(accepted.get(), 0);
    EXPECT_EQ(peer.text, c.source);
    EXPECT_EQ(peer.addr, ipv4_address(c.host_order));

    // The accepted socket is the client's connection.
    ASSERT_EQ(write(client.get(), "x", 1), 1);
    ASSERT_TRUE(readable_within(accepted.get(), 10'000));
    char byte = 0;
    EXPECT_EQ(read(accepted.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
  }
}

// Only a connection the kernel held back under defer_accept until its time
// was out, and that has still sent nothing, counts as silent through it.
TEST(TakeConnection, TellsAConnectionSilentThroughTheDeferredWait) {
  struct listener_case {
    const char* what;
    bool deferred;
  };
  for (const listener_case& l : {listener_case{"deferred", true}, listener_case{"plain", false}}) {
    SCOPED_TRACE(l.what);
    unique_fd listener(open_listener("127.0.0.1", 0));
    ASSERT_GE(listener.get(), 0);
    if (l.deferred) {
      ASSERT_EQ(defer_accept(listener.get(), 1), 0);
    }
    const int port = bound_port(listener.get());
    unique_fd talker = connect_from("127.0.0.1", "127.0.0.1", port);
    ASSERT_GE(talker.get(), 0);
    ASSERT_EQ(write(talker.get(), "x", 1), 1);
    unique_fd silent = connect_from("127.0.0.1", "127.0.0.1", port);
    ASSERT_GE(silent.get(), 0);
    // The talker comes first (at once), the silent one once its wait is out.
    for (const bool expect_silent : {false, l.deferred}) {
      ASSERT_TRUE(readable_within(listener.get(), 10'000));
      unique_fd accepted(take_connection(listener.get(), nullptr));
      ASSERT_GE(accepted.get(), 0);
      EXPECT_EQ(waited_out_deferral(accepted.get()), expect_silent);
    }
  }
}

TEST(TakeConnection, FailsOnASocketThatDoesNotListen) {
  unique_fd idle(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(idle.get(), 0);
  peer_address peer;
  errno = 0;
  EXPECT_EQ(take_connection(idle.get(), &peer), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace mordane
