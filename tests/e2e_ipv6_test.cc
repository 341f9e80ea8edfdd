// tests/e2e_ipv6_test.cc: IPv6 from both ends: the proxy listening on an IPv6
// address, URLs and CONNECT lines with IPv6 literals, origins reached over IPv6
// (a name whose server listens on ::1 only), the access list with IPv6 browsers,
// servers and the IPv6 spellings of the loopback, and the SOCKS routes.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/peers.h"

namespace mordane::e2e {
namespace {

// curl through the proxy at proxy_host:port ("[::1]" or "127.0.0.1"), with the
// reply's header; the browser's address is curl's source for that host.
run_result curl_via(const std::string& proxy_host, int proxy_port, std::vector<std::string> args,
                    const temp_dir& dir) {
  args.insert(args.begin(), {"-i", "-x", "http://" + proxy_host + ":" + std::to_string(proxy_port)});
  return run_curl(proxy_port, args, dir);
}

// The addresses of one family that name resolves to here.
std::vector<sockaddr_storage> resolved(const char* name, int family) {
  addrinfo hints = {};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<sockaddr_storage> addresses;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    sockaddr_storage address = {};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

// true when name resolves to ::1 here (in-netns gives localhost that address).
bool resolves_to_ipv6_loopback(const char* name) {
  for (const sockaddr_storage& address : resolved(name, AF_INET6))
    if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr))
      return true;
  return false;
}

bool has_ipv4_address(const char* name) { return !resolved(name, AF_INET).empty(); }

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

using Ipv6 = ProxyTest;

// Listening on [::1]: browsers come over IPv6, and the proxy says so where it
// names them: the log, the status page, X-Forwarded-For.
TEST_F(Ipv6, ListensOnAnIpv6AddressAndNamesItsBrowsersByIt) {
  origin_server origin({.pieces = {ok_response("over six")}});
  ASSERT_TRUE(start_proxy({"add-forwarded-header"}, mordane_bin, "[::1]"));
  EXPECT_TRUE(wait_for_log(": listening on [::1]:" + std::to_string(port) + "\n")) << log();

  const run_result got = curl_via("[::1]", port, {origin.url("/six")}, dir);
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(starts_with(got.out, "HTTP/1.0 200 OK\r\n")) << got.out;
  ASSERT_TRUE(origin.wait_served(1));
  EXPECT_NE(origin.request().find("\r\nX-Forwarded-For: ::1\r\n"), std::string::npos)
      << origin.request();

  // The proxy's own host is its IPv6 address, in any spelling of it.
  for (const std::string host : {"[::1]", "[0:0::1]"}) {
    SCOPED_TRACE(host);
    const run_result page = curl_via(
        "[::1]", port, {"http://" + host + ":" + std::to_string(port) + "/show-proxy-args"}, dir);
    EXPECT_TRUE(starts_with(page.out, "HTTP/1.0 200 OK\n")) << page.out;
    EXPECT_NE(page.out.find("[::1]:" + std::to_string(port)), std::string::npos) << page.out;
  }
  // An IPv4 browser finds nothing there.
  EXPECT_FALSE(raw_client(port, "127.0.0.1").connected());
}

// "[::]" is every interface of both families; an IPv4 browser is named by its
// IPv4 address, not by the mapped form the socket reports.
TEST_F(Ipv6, EveryInterfaceOfBothFamiliesTakesIpv4BrowsersAsThemselves) {
  origin_server origin({.pieces = {ok_response("both")}});
  ASSERT_TRUE(start_proxy({"add-forwarded-header", "debug 1"}, mordane_bin, "[::]"));
  struct browser {
    const char* proxy_host;
    const char* forwarded;
  };
  const browser browsers[] = {{"[::1]", "::1"}, {"127.0.0.1", "127.0.0.1"}};
  for (std::size_t i = 0; i < std::size(browsers); ++i) {
    SCOPED_TRACE(browsers[i].proxy_host);
    const run_result got = curl_via(browsers[i].proxy_host, port, {origin.url("/both")}, dir);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(starts_with(got.out, "HTTP/1.0 200 OK\r\n")) << got.out;
    ASSERT_TRUE(origin.wait_served(i + 1));
    EXPECT_NE(origin.request(i).find(std::string("\r\nX-Forwarded-For: ") +
                                     browsers[i].forwarded + "\r\n"),
              std::string::npos)
        << origin.request(i);
  }
}

// An IPv6 literal in a URL and in a CONNECT line reaches a server on it; the
// server gets the path, the log lines name the literal.
TEST_F(Ipv6, LiteralsInUrlsAndConnectLinesReachTheirServer) {
  origin_server origin({.pieces = {ok_response("literal")}, .host = "::1"});
  ASSERT_TRUE(start_proxy({"debug 3"}));
  const std::string authority = origin.authority();  // [::1]:PORT

  const std::string reply =
      fetch_raw(port, "GET http://" + authority + "/lit?x=1 HTTP/1.0\r\nHost: " + authority +
                          "\r\n\r\n");
  EXPECT_TRUE(starts_with(reply, "HTTP/1.0 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("literal")) << reply;
  ASSERT_TRUE(origin.wait_served(1));
  EXPECT_TRUE(starts_with(origin.request(0), "GET /lit?x=1 HTTP/1.0\r\n")) << origin.request(0);
  EXPECT_TRUE(wait_for_log(": GPC\t" + authority + "/lit?x=1\n")) << log();
  EXPECT_TRUE(wait_for_log(": connect to: " + authority + " ... OK\n")) << log();

  // Other spellings of the same address, and the tunnel.
  const std::string port_text = std::to_string(origin.port());
  const std::string other = fetch_raw(
      port, "GET http://[0:0:0:0:0:0:0:1]:" + port_text + "/again HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(starts_with(other, "HTTP/1.0 200 OK\r\n")) << other;
  raw_client tunnel(port);
  ASSERT_TRUE(tunnel.connected());
  ASSERT_TRUE(tunnel.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                          "\r\n\r\nGET /through HTTP/1.0\r\n\r\n"));
  const std::string tunnelled = tunnel.read_until_close();
  EXPECT_TRUE(starts_with(tunnelled, connect_established_reply(mordane_bin))) << tunnelled;
  EXPECT_TRUE(tunnelled.ends_with("literal")) << tunnelled;
  ASSERT_TRUE(origin.wait_served(3));
  EXPECT_TRUE(starts_with(origin.request(2), "GET /through HTTP/1.0\r\n")) << origin.request(2);

  // Brackets around anything but an IPv6 address are no host.
  for (const std::string& url : std::vector<std::string>{"http://[127.0.0.1]:" + port_text + "/",
                                                         "http://[::1/", "http://[::1]x/"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(starts_with(fetch_raw(port, "GET " + url + " HTTP/1.0\r\n\r\n"),
                            "HTTP/1.0 400 Invalid header received from browser\n"));
  }
}

// A name is tried at each of its addresses in the resolver's order: a server
// that listens on ::1 only, or on 127.0.0.1 only, is reached through "localhost".
TEST_F(Ipv6, NameIsTriedAtEveryAddressItHas) {
  if (!resolves_to_ipv6_loopback("localhost") || !has_ipv4_address("localhost"))
    GTEST_SKIP() << "localhost does not name both ::1 and 127.0.0.1 here";
  origin_server six({.pieces = {ok_response("only ::1")}, .host = "::1"});
  origin_server four({.pieces = {ok_response("only 127.0.0.1")}});
  ASSERT_TRUE(start_proxy({}));
  for (const origin_server* origin : {&six, &four}) {
    const std::string url = "http://localhost:" + std::to_string(origin->port()) + "/dev";
    SCOPED_TRACE(url);
    const run_result got = curl_via("127.0.0.1", port, {url}, dir);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(starts_with(got.out, "HTTP/1.0 200 OK\r\n")) << got.out;
    EXPECT_TRUE(got.out.ends_with(origin == &six ? "only ::1" : "only 127.0.0.1")) << got.out;
  }
  // Nobody at any of them: the last refusal is what the browser hears.
  const refused_port nobody;
  const std::string authority = nobody.authority("localhost");
  EXPECT_EQ(fetch_raw(port, "GET http://" + authority + "/ HTTP/1.0\r\n\r\n"),
            connect_failed_page(authority, "Connection refused"));
}

// Every spelling of this machine's address, IPv6 ones included, meets a deny
// of the loopback network: none walks past it to the origin.
TEST_F(Ipv6, LoopbackInIpv6SpellingsMeetsTheAccessList) {
  origin_server four({.pieces = {ok_response("four")}});
  origin_server six({.pieces = {ok_response("six")}, .host = "::1"});
  if (!write_file(dir.file("aclfile"), "permit 0.0.0.0/0\ndeny 127.0.0.1 127.0.0.0/8\n")) FAIL();
  ASSERT_TRUE(start_proxy({"aclfile " + dir.file("aclfile")}));
  const std::string p4 = std::to_string(four.port());
  const std::string p6 = std::to_string(six.port());
  std::vector<std::string> authorities = {
      // The IPv4-mapped forms of 127.0.0.1 and of 0.0.0.0.
      "[::ffff:127.0.0.1]:" + p4, "[::FFFF:7F00:1]:" + p4, "[0:0:0:0:0:ffff:127.0.0.1]:" + p4,
      "[::ffff:127.0.0.2]:" + p4, "[::ffff:0.0.0.0]:" + p4, "[::ffff:0:0]:" + p4,
      // The IPv6 loopback, and "::", which connects to it.
      "[::1]:" + p6, "[0::1]:" + p6, "[::]:" + p6, "[0:0:0:0:0:0:0:0]:" + p6,
  };
  if (resolves_to_ipv6_loopback("localhost")) authorities.push_back("localhost:" + p6);
  for (const std::string& authority : authorities) {
    SCOPED_TRACE(authority);
    EXPECT_EQ(fetch_raw(port, "GET http://" + authority + "/ HTTP/1.0\r\n\r\n"),
              connect_failed_page(authority, "Operation not permitted"));
    EXPECT_EQ(fetch_raw(port, "CONNECT " + authority + " HTTP/1.0\r\n\r\n"),
              connect_failed_page(authority, "Operation not permitted"));
  }
  EXPECT_TRUE(four.requests().empty());
  EXPECT_TRUE(six.requests().empty());
}

// IPv6 browsers and servers in the aclfile: addresses, prefixes, ports.
TEST_F(Ipv6, AccessListTakesIpv6BrowsersAndServers) {
  origin_server four({.pieces = {ok_response("four")}});
  origin_server six({.pieces = {ok_response("six")}, .host = "::1"});
  const std::string p6 = std::to_string(six.port());
  struct attempt {
    const char* proxy_host;  // the browser's side: "[::1]" or "127.0.0.1"
    const origin_server* origin;
    bool permitted;
  };
  struct acl_case {
    std::string acl;
    std::vector<attempt> attempts;
  };
  const acl_case cases[] = {
      {"permit ::1\n", {{"[::1]", &four, true}, {"[::1]", &six, true}, {"127.0.0.1", &four, false}}},
      // A browser at ::1 is the machine 127.0.0.1 names.
      {"permit 127.0.0.1\n", {{"[::1]", &six, true}, {"127.0.0.1", &six, true}}},
      {"permit ::/0 ::1\n", {{"127.0.0.1", &six, true}, {"127.0.0.1", &four, false}}},
      {"permit ::/0 [::1]:" + p6 + "\n", {{"[::1]", &six, true}, {"[::1]", &four, false}}},
      {"permit 2001:db8::/32\n", {{"[::1]", &six, false}, {"127.0.0.1", &four, false}}},
      {"permit ::/0\ndeny ::/0 ::/127\n", {{"[::1]", &six, false}, {"[::1]", &four, true}}},
  };
  std::size_t served[2] = {0, 0};
  for (const acl_case& c : cases) {
    SCOPED_TRACE(c.acl);
    if (!write_file(dir.file("aclfile"), c.acl)) FAIL();
    ASSERT_TRUE(start_proxy({"aclfile " + dir.file("aclfile")}, mordane_bin, "[::]"));
    for (const attempt& a : c.attempts) {
      SCOPED_TRACE(std::string("from ") + a.proxy_host + " to " + a.origin->authority());
      const run_result got = curl_via(a.proxy_host, port, {a.origin->url("/acl")}, dir);
      ASSERT_EQ(got.status, 0) << got.err;
      if (a.permitted) {
        EXPECT_TRUE(starts_with(got.out, "HTTP/1.0 200 OK\r\n")) << got.out;
        ++served[a.origin == &six];
      } else {
        EXPECT_EQ(got.out, connect_failed_page(a.origin->authority(), "Operation not permitted"));
      }
    }
  }
  ASSERT_TRUE(four.wait_served(served[0]));
  ASSERT_TRUE(six.wait_served(served[1]));
  EXPECT_EQ(four.requests().size(), served[0]);
  EXPECT_EQ(six.requests().size(), served[1]);
}

// A parent proxy at an IPv6 address, written in brackets in the forwardfile,
// gets the absolute request line; the log names it as written.
TEST_F(Ipv6, ParentProxyAtAnIpv6Address) {
  origin_server origin({.pieces = {ok_response("via parent")}});
  peers::tinyproxy_server parent;
  ASSERT_TRUE(parent.start({.host = "::1", .allow = "::1"})) << parent.error();
  const std::string parent_address = "[::1]:" + std::to_string(parent.port());
  if (!write_file(dir.file("forwardfile"), ". " + parent_address + " . .\n")) FAIL();
  ASSERT_TRUE(start_proxy({"forwardfile " + dir.file("forwardfile"), "debug 2"}));
  const std::string reply = fetch_raw(port, "GET " + origin.url("/p") + " HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(starts_with(reply, "HTTP/1.0 200 OK\r\n")) << reply << parent.log_text();
  EXPECT_TRUE(reply.ends_with("via parent")) << reply;
  EXPECT_EQ(parent.request_lines().size(), 1u) << parent.log_text();
  EXPECT_TRUE(wait_for_log(": connect via " + parent_address + " to: " + origin.authority() +
                           " ... OK\n"))
      << log();
}

// SOCKS4 carries an IPv4 address only: a destination without one fails with a
// page that says so, and the SOCKS server is never asked. SOCKS4A passes the
// name (an IPv6 literal without its brackets) for the server to reach.
TEST_F(Ipv6, Socks4CannotNameAnIpv6ServerAndSocks4aPassesTheName) {
  origin_server six({.pieces = {ok_response("via socks")}, .host = "::1"});
  peers::danted_server danted;
  ASSERT_TRUE(danted.start()) << danted.error();
  if (!write_file(dir.file("forwardfile"), ". . socks4 " + danted.address() + "\n")) FAIL();
  ASSERT_TRUE(start_proxy({"forwardfile " + dir.file("forwardfile")}));
  std::vector<std::string> authorities = {six.authority()};
  if (resolves_to_ipv6_loopback("ip6-localhost") && !has_ipv4_address("ip6-localhost"))
    authorities.push_back("ip6-localhost:" + std::to_string(six.port()));
  for (const std::string& authority : authorities) {
    SCOPED_TRACE(authority);
    EXPECT_EQ(fetch_raw(port, "GET http://" + authority + "/ HTTP/1.0\r\n\r\n"),
              connect_failed_page(authority, "Address family not supported by protocol"));
  }
  EXPECT_TRUE(danted.targets().empty()) << danted.log_text();
  EXPECT_TRUE(six.requests().empty());

  peers::ssh_socks_server ssh;
  if (!ssh.start()) GTEST_SKIP() << ssh.error();
  if (!write_file(dir.file("forwardfile"), ". . socks4a " + ssh.address() + "\n")) FAIL();
  ASSERT_TRUE(start_proxy({"forwardfile " + dir.file("forwardfile")}));
  const std::string reply =
      fetch_raw(port, "GET http://" + six.authority() + "/named HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(starts_with(reply, "HTTP/1.0 200 OK\r\n")) << reply << ssh.log_text();
  EXPECT_EQ(ssh.targets(), std::vector<std::string>{"::1:" + std::to_string(six.port())})
      << ssh.log_text();
}

}  // namespace
}  // namespace mordane::e2e
