// tests/e2e_acl_test.cc: the aclfile decides which browsers make the proxy open
// connections to which servers; what it refuses gets the "Operation not permitted"
// page, the proxy's own pages stay reachable, and a bad aclfile stops start-up.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/peers.h"

namespace mordane::e2e {
namespace {

const char refused_head[] = "HTTP/1.0 503 Connect failed\n";

// One request of a case: from which browser address to which origin, and whether
// the aclfile lets it through.
struct attempt {
  const char* browser;  // the source address curl binds to
  int origin;           // index into the test's origins
  bool permitted;
};

class AclFile : public ProxyTest {
 protected:
  // (Re)starts the proxy with this aclfile text and, when given, a forwardfile.
  ::testing::AssertionResult start_with(const std::string& acl, const std::string& routes = "") {
    stop_proxy();
    std::vector<std::string> directives = {"aclfile " + dir.file("aclfile")};
    if (!write_file(dir.file("aclfile"), acl)) return ::testing::AssertionFailure() << "aclfile";
    if (!routes.empty()) {
      if (!write_file(dir.file("forwardfile"), routes))
        return ::testing::AssertionFailure() << "forwardfile";
      directives.push_back("forwardfile " + dir.file("forwardfile"));
    }
    return start_proxy(directives);
  }
  // curl through the proxy from browser; the whole reply with its header.
  std::string fetch_from(const std::string& browser, const std::string& url) {
    const run_result got = run_curl(port, {"-i", "--interface", browser, url}, dir);
    EXPECT_EQ(got.status, 0) << url << " from " << browser << ": " << got.err;
    return got.out;
  }
  // Checks that the reply is the origin's body, or the refusal page naming authority.
  static void expect_outcome(const std::string& reply, bool permitted, const std::string& body,
                             const std::string& authority) {
    if (permitted) {
      EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
      EXPECT_EQ(reply.substr(reply.size() - std::min(reply.size(), body.size())), body) << reply;
      return;
    }
    EXPECT_EQ(reply.rfind(refused_head, 0), 0u) << reply;
    EXPECT_NE(reply.find("TCP connection to '" + authority + "' failed: Operation not permitted."),
              std::string::npos)
        << reply;
  }
};

TEST_F(AclFile, RulesDecideWhichBrowsersReachWhichServers) {
  origin_server first({.pieces = {ok_response("first origin")}});
  origin_server second({.pieces = {ok_response("second origin")}});
  origin_server* origins[] = {&first, &second};
  const std::string first_port = std::to_string(first.port());
  const std::string second_port = std::to_string(second.port());

  struct acl_case {
    std::string acl;
    std::vector<attempt> attempts;
  };
  const acl_case cases[] = {
      // A single browser address: others are refused whatever the server.
      {"permit 127.0.0.1\n", {{"127.0.0.1", 0, true}, {"127.0.0.2", 0, false}}},
      // A range, and the action in capitals.
      {"PERMIT 127.0.0.0/8\n", {{"127.0.0.1", 0, true}, {"127.0.0.2", 1, true}}},
      // Mask length 0 clears the address: every browser.
      {"permit 10.1.2.3/0\n", {{"127.0.0.2", 0, true}, {"127.0.0.3", 1, true}}},
      // The last line is consulted first: the permit wins.
      {"deny 0.0.0.0/0 127.0.0.0/8\npermit 0.0.0.0/0\n",
       {{"127.0.0.1", 0, true}, {"127.0.0.2", 1, true}}},
      // The other way round the deny wins for 127.x servers.
      {"permit 0.0.0.0/0\ndeny 0.0.0.0/0 127.0.0.0/8\n",
       {{"127.0.0.1", 0, false}, {"127.0.0.2", 1, false}}},
      // A port in the destination restricts the server's port...
      {"permit 127.0.0.1 0.0.0.0:" + first_port + "/0\n",
       {{"127.0.0.1", 0, true}, {"127.0.0.1", 1, false}}},
      // ...written before the mask length or after it.
      {"permit 127.0.0.1 0.0.0.0/0:" + first_port + "\n",
       {{"127.0.0.1", 0, true}, {"127.0.0.1", 1, false}}},
      // A port in the source restricts nothing; comments and blank lines are skipped.
      {"# browsers\n\npermit 127.0.0.1:9 127.0.0.1:" + second_port + " # the second only\n",
       {{"127.0.0.1", 1, true}, {"127.0.0.1", 0, false}, {"127.0.0.2", 1, false}}},
      // A server address range: the deny of one server leaves the other reachable.
      {"permit 127.0.0.0/8 127.0.0.1\ndeny 127.0.0.2 127.0.0.1:" + second_port + "\n",
       {{"127.0.0.2", 0, true}, {"127.0.0.2", 1, false}, {"127.0.0.1", 1, true}}},
  };

  size_t served[2] = {0, 0};
  for (const acl_case& c : cases) {
    SCOPED_TRACE(c.acl);
    ASSERT_TRUE(start_with(c.acl));
    for (const attempt& a : c.attempts) {
      SCOPED_TRACE(std::string("from ") + a.browser + " to origin " + std::to_string(a.origin));
      origin_server& origin = *origins[a.origin];
      const std::string body = a.origin == 0 ? "first origin" : "second origin";
      expect_outcome(fetch_from(a.browser, origin.url("/acl")), a.permitted, body,
                     origin.authority());
      if (a.permitted) ++served[a.origin];
    }
  }
  // A refused request never reached its origin.
  for (int i = 0; i < 2; ++i) {
    origins[i]->wait_served(served[i]);
    EXPECT_EQ(origins[i]->requests().size(), served[i]) << "origin " << i;
  }
}

// The addresses of 0.0.0.0/8 connect to this machine: a deny of the
// loopback network holds for them too, however the URL writes them.
TEST_F(AclFile, ZeroAddressesAreCheckedAsLoopback) {
  origin_server origin({.pieces = {ok_response("local")}});
  const std::string port_text = std::to_string(origin.port());
  ASSERT_TRUE(start_with("permit 0.0.0.0/0\ndeny 127.0.0.1 127.0.0.0/8\n"));
  for (const std::string host : {"0", "0.0.0.0", "0x0", "0.0.0.1", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const std::string authority = host + ":" + port_text;
    const std::string reply =
        fetch_raw(port, "GET http://" + authority + "/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply, connect_failed_page(authority, "Operation not permitted"));
  }
  EXPECT_TRUE(origin.requests().empty());
}

TEST_F(AclFile, WithoutRulesEveryConnectionIsRefusedButOwnPagesWork) {
  origin_server origin({.pieces = {ok_response("never")}});
  for (const char* acl : {"", "# nothing is permitted\n\n"}) {
    SCOPED_TRACE(acl);
    ASSERT_TRUE(start_with(acl));
    expect_outcome(fetch_from("127.0.0.1", origin.url("/x")), false, "", origin.authority());
    const std::string status_page = fetch_from("127.0.0.1", "http://mordane.invalid/show-proxy-args");
    EXPECT_EQ(status_page.rfind("HTTP/1.0 200 OK\nServer: ZQ/2.0.1\n", 0), 0u) << status_page;
  }
  EXPECT_TRUE(origin.requests().empty());
}

TEST_F(AclFile, ThroughAParentOrSocksServerOnlyItsAddressIsTested) {
  origin_server origin({.pieces = {ok_response("reached")}});
  peers::tinyproxy_server parent;
  peers::danted_server danted;
  ASSERT_TRUE(parent.start()) << parent.error();
  ASSERT_TRUE(danted.start()) << danted.error();
  const std::string routes = "/parent/ " + parent.address() + " . .\n/socks/ . socks4 " +
                             danted.address() + "\n";

  struct route_case {
    std::string acl;
    bool parent_ok, socks_ok, direct_ok;
  };
  const route_case cases[] = {
      // The origin itself is denied, the two servers in between are permitted.
      {"permit 127.0.0.1 " + parent.address() + "\npermit 127.0.0.1 " + danted.address() +
           "\ndeny 0.0.0.0/0 " + origin.authority() + "\n",
       true, true, false},
      // The origin is permitted, the two servers in between are not.
      {"permit 127.0.0.1 " + origin.authority() + "\n", false, false, true},
  };
  for (const route_case& c : cases) {
    SCOPED_TRACE(c.acl);
    ASSERT_TRUE(start_with(c.acl, routes));
    expect_outcome(fetch_from("127.0.0.1", origin.url("/parent/a")), c.parent_ok, "reached",
                   origin.authority());
    expect_outcome(fetch_from("127.0.0.1", origin.url("/socks/b")), c.socks_ok, "reached",
                   origin.authority());
    expect_outcome(fetch_from("127.0.0.1", origin.url("/direct/c")), c.direct_ok, "reached",
                   origin.authority());
  }
  EXPECT_EQ(parent.request_lines().size(), 1u) << parent.log_text();
  EXPECT_EQ(danted.targets(), std::vector<std::string>{origin.authority()}) << danted.log_text();
}

TEST_F(AclFile, BadLinesStopStartUp) {
  struct bad_case {
    const char* acl;     // nullptr: the aclfile does not exist
    const char* before;  // a message of its own before the failure line, or nullptr
  };
  std::vector<bad_case> cases = {
      {"allow 127.0.0.1\n", nullptr},
      {"permit 10.1.2.3/33\n", nullptr},
      {"permit 10.1.2.3/x\n", nullptr},
      {"permit 10.1.2.3:http\n", nullptr},
      {"permit\n", nullptr},
      {"permit 127.0.0.1 127.0.0.1 127.0.0.1\n", nullptr},
      {"permit 127.0.0.1\n   # an indented comment\n", nullptr},
      {nullptr, nullptr},
  };
  // Only where no name lookup can leave the machine.
  if (loopback_only_network())
    cases.push_back({"permit no-such-host.invalid\n",
                     "can't resolve address for no-such-host.invalid\n"});

  const std::string label = label_of(mordane_bin, mordane_bin);
  const std::string acl_path = dir.file("aclfile");
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.acl ? c.acl : "(no aclfile)");
    std::remove(acl_path.c_str());
    if (c.acl) {
      ASSERT_TRUE(write_file(acl_path, c.acl));
    }
    const std::string conf = dir.file("mordane.conf");
    ASSERT_TRUE(write_file(conf, "listen-address 127.0.0.1:" + std::to_string(free_port()) +
                                     "\naclfile " + acl_path + "\n"));
    const run_result run = run_to_completion({.path = mordane_bin, .argv = {mordane_bin, conf}},
                                             dir, wait_ms, "bad-acl");
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    std::string expected;
    if (c.before) expected = label + ": " + c.before;
    expected += label + ": can't load access control list '" + acl_path + "': ";
    EXPECT_EQ(run.out.rfind(expected, 0), 0u) << run.out;
    // The failure line, completed by an error text, is the last thing said.
    EXPECT_EQ(run.out.find('\n', expected.size()), run.out.size() - 1) << run.out;
    if (!c.acl) {
      EXPECT_EQ(run.out, expected + "No such file or directory\n");
    }
  }
}

}  // namespace
}  // namespace mordane::e2e
