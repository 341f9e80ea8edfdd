// tests/e2e_reload_test.cc: the configuration read again on SIGHUP: new
// settings in force for the connections after it, a configuration that does
// not load leaving the running settings with one line in the log, a changed
// listen address bound anew (or refused, the old one kept), and an open
// tunnel that lives through all of it.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/load_support.h"

namespace mordane::e2e {
namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

class Reload : public ProxyTest {
 protected:
  std::string conf() const { return dir.file("mordane.conf"); }
  // The configuration file as start_proxy writes it, with other directives.
  void rewrite(const std::vector<std::string>& directives, int listen_port = 0) {
    std::string text =
        "listen-address 127.0.0.1:" + std::to_string(listen_port ? listen_port : port) + "\n";
    for (const std::string& d : directives) text += d + "\n";
    if (fresh_child_mode()) text += "fork-per-connection\n";
    ASSERT_TRUE(write_file(conf() + ".new", text));
    ASSERT_EQ(std::rename((conf() + ".new").c_str(), conf().c_str()), 0);
  }
  // Sends SIGHUP and waits until the log says the reload is over, one way or
  // the other: the count-th time it did.
  ::testing::AssertionResult hang_up(std::size_t count) {
    if (kill(proxy.pid(), SIGHUP) != 0) return ::testing::AssertionFailure() << "kill";
    const std::string done = "configuration '" + conf() + "' read again";
    const std::string failed = "the configuration '" + conf() + "' does not load";
    for (int i = 0; i < 1000; ++i) {
      const std::string text = log();
      if (count_of(text, done) + count_of(text, failed) >= count)
        return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::testing::AssertionFailure() << "no end of the reload in the log:\n" << log();
  }
  // What the browser gets for a GET of url.
  std::string get(const std::string& url) {
    return fetch_raw(port, "GET " + url + " HTTP/1.0\r\n\r\n");
  }
  static bool blocked(const std::string& reply) {
    return reply.rfind("HTTP/1.0 202 ", 0) == 0;
  }
};

TEST_F(Reload, NewSettingsServeTheConnectionsAfterIt) {
  origin_server origin({.pieces = {ok_response("ok")}});
  const std::string old_rules = dir.file("old-blockfile"), new_rules = dir.file("new-blockfile");
  ASSERT_TRUE(write_file(old_rules, "127.0.0.1/old\n"));
  ASSERT_TRUE(write_file(new_rules, "127.0.0.1/new\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + old_rules}));
  EXPECT_TRUE(blocked(get(origin.url("/old"))));
  EXPECT_FALSE(blocked(get(origin.url("/new"))));

  rewrite({"blockfile " + new_rules, "add-header X-Read: again", "accesslog " + dir.file("a.log")});
  ASSERT_TRUE(hang_up(1));
  EXPECT_FALSE(blocked(get(origin.url("/old"))));
  EXPECT_TRUE(blocked(get(origin.url("/new"))));
  // A directive of its own: the header added, and the access log begun.
  get(origin.url("/header"));
  bool found = false;
  for (const origin_request& r : origin.requests())
    if (r.bytes.find("GET /header ") == 0) found = r.bytes.find("\r\nX-Read: again\r\n") != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_NE(read_file(dir.file("a.log")).find(origin.url("/header")), std::string::npos);
  // The status page shows the configuration read last.
  const std::string status = get("http://mordane.invalid/show-proxy-args");
  EXPECT_NE(status.find("new-blockfile"), std::string::npos);
  EXPECT_EQ(status.find("old-blockfile"), std::string::npos);
}

// The listener that serves connections itself reads the configuration
// between them.
TEST_F(Reload, SingleThreadedReadsItBetweenConnections) {
  if (fresh_child_mode()) GTEST_SKIP() << "single-threaded is its own process model";
  origin_server origin({.pieces = {ok_response("ok")}});
  const std::string old_rules = dir.file("old-blockfile"), new_rules = dir.file("new-blockfile");
  ASSERT_TRUE(write_file(old_rules, "127.0.0.1/old\n"));
  ASSERT_TRUE(write_file(new_rules, "127.0.0.1/new\n"));
  ASSERT_TRUE(start_proxy({"single-threaded", "blockfile " + old_rules}));
  EXPECT_TRUE(blocked(get(origin.url("/old"))));
  rewrite({"single-threaded", "blockfile " + new_rules});
  ASSERT_TRUE(hang_up(1));
  EXPECT_FALSE(blocked(get(origin.url("/old"))));
  EXPECT_TRUE(blocked(get(origin.url("/new"))));
  EXPECT_EQ(log().find("takes effect at the next start"), std::string::npos) << log();
  // The process model stays as it began, and the log says so.
  rewrite({"blockfile " + new_rules});
  ASSERT_TRUE(hang_up(2));
  EXPECT_NE(log().find("single-threaded changed: it takes effect at the next start"),
            std::string::npos)
      << log();
  EXPECT_TRUE(blocked(get(origin.url("/new"))));
  EXPECT_TRUE(children_of(proxy.pid()).empty()) << "a worker was started";
}

TEST_F(Reload, AConfigurationThatDoesNotLoadLeavesTheRunningOne) {
  origin_server origin({.pieces = {ok_response("ok")}});
  const std::string rules = dir.file("blockfile");
  ASSERT_TRUE(write_file(rules, "127.0.0.1/old\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + rules}));
  const struct {
    const char* what;
    std::vector<std::string> directives;
  } cases[] = {
      {"an unknown directive", {"blockfile " + rules, "no-such-directive 1"}},
      {"a rule file that does not load", {"blockfile " + dir.file("missing")}},
      {"a value out of range", {"blockfile " + rules, "max-clients 0"}},
  };
  std::size_t reloads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rewrite(c.directives);
    ASSERT_TRUE(hang_up(++reloads));
    EXPECT_EQ(count_of(log(), "does not load; the running settings stay in force"), reloads)
        << log();
    EXPECT_TRUE(blocked(get(origin.url("/old"))));
    EXPECT_EQ(get(origin.url("/x")).rfind("HTTP/1.0 200", 0), 0u);
  }
  EXPECT_TRUE(proxy.running());
}

TEST_F(Reload, ANewListenAddressIsBoundOrRefused) {
  ASSERT_TRUE(start_proxy({}));
  const int old_port = port;
  const int new_port = free_port();
  rewrite({}, new_port);
  ASSERT_TRUE(hang_up(1));
  port = new_port;
  EXPECT_EQ(get("http://mordane.invalid/").rfind("HTTP/1.0 200", 0), 0u) << log();
  EXPECT_LT(connect_loopback(old_port, 200).get(), 0) << "the old address still listens";

  // The same port on every interface: the old socket gives the port up.
  {
    std::string text = "listen-address :" + std::to_string(new_port) + "\n";
    if (fresh_child_mode()) text += "fork-per-connection\n";
    ASSERT_TRUE(write_file(conf(), text));
  }
  ASSERT_TRUE(hang_up(2));
  EXPECT_NE(log().find("listening on 0.0.0.0:" + std::to_string(new_port)), std::string::npos)
      << log();
  EXPECT_EQ(get("http://mordane.invalid/").rfind("HTTP/1.0 200", 0), 0u) << log();

  // A port another socket holds: refused, the one in force kept.
  unique_fd holder(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder.get(), 1), 0);
  const int taken = support::bound_port(holder.get());
  rewrite({}, taken);
  ASSERT_TRUE(hang_up(3));
  EXPECT_NE(log().find("can't bind 127.0.0.1:" + std::to_string(taken)), std::string::npos);
  EXPECT_NE(log().find("still listening on 0.0.0.0:" + std::to_string(new_port)),
            std::string::npos)
      << log();
  EXPECT_EQ(get("http://mordane.invalid/").rfind("HTTP/1.0 200", 0), 0u) << log();
}

TEST_F(Reload, AnOpenTunnelLivesThroughAGoodAndAFailedReload) {
  origin_server origin({.pieces = {ok_response("through")}});
  ASSERT_TRUE(start_proxy({}));
  unique_fd browser = connect_loopback(port);
  ASSERT_GE(browser.get(), 0);
  ASSERT_TRUE(send_bytes(browser.get(), "CONNECT " + origin.authority() + " HTTP/1.0\r\n\r\n"));
  const std::string established = connect_established_reply(mordane_bin);
  std::string got;
  char buffer[4096];
  while (got.size() < established.size() && support::readable_within(browser.get(), wait_ms)) {
    const ssize_t n = read(browser.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(got, established);

  rewrite({"add-header X-Read: again"});
  ASSERT_TRUE(hang_up(1));
  rewrite({"no-such-directive"});
  ASSERT_TRUE(hang_up(2));
  // New connections are served meanwhile.
  EXPECT_EQ(get("http://mordane.invalid/").rfind("HTTP/1.0 200", 0), 0u);

  ASSERT_TRUE(send_bytes(browser.get(), "GET / HTTP/1.0\r\n\r\n"));
  got.clear();
  while (support::readable_within(browser.get(), wait_ms)) {
    const ssize_t n = read(browser.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, ok_response("through"));
}

}  // namespace
}  // namespace mordane::e2e
