// tests/e2e_rules_test.cc: rule files over the life of the running proxy: read
// again at the next connection whenever their modification time changes, kept
// in force when a reload fails, fatal at start-up when they cannot be loaded,
// and no growth of the listener's memory over many connections and reloads.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/filters_support.h"
#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

std::string get_request(const std::string& url) { return "GET " + url + " HTTP/1.0\r\n\r\n"; }

bool is_blocked(const std::string& reply) {
  return reply.rfind("HTTP/1.0 202 Request for blocked URL\n", 0) == 0;
}

class Reload : public ProxyTest {
 protected:
  std::string blockfile() const { return dir.file("blockfile"); }
};

TEST_F(Reload, ChangedModificationTimeTakesEffectAtTheNextConnection) {
  origin_server origin({.pieces = {ok_response("served")}});
  const timespec second = {.tv_sec = 1700000000, .tv_nsec = 0};
  struct step {
    const char* what;
    std::string blocked;  // the one path the file blocks
    std::string text;
    timespec mtime;
  };
  // Each step blocks another path; all are the same length, so only the
  // modification time tells the versions apart.
  const step steps[] = {
      {"written long ago", "/aaaa", "127.0.0.1/aaaa\n", long_ago},
      {"rewritten now", "/bbbb", "127.0.0.1/bbbb\n", {}},
      {"time set backwards", "/cccc", "127.0.0.1/cccc\n", {.tv_sec = 900000000, .tv_nsec = 0}},
      {"a new second", "/dddd", "127.0.0.1/dddd\n", {.tv_sec = second.tv_sec, .tv_nsec = 100000000}},
      {"the same second", "/eeee", "127.0.0.1/eeee\n", {.tv_sec = second.tv_sec, .tv_nsec = 100000001}},
  };
  const std::vector<std::string> paths = {"/aaaa", "/bbbb", "/cccc", "/dddd", "/eeee"};
  std::size_t served = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(write_file(blockfile(), s.text));
    if (s.mtime.tv_sec != 0) {
      ASSERT_TRUE(set_mtime(blockfile(), s.mtime));
    }
    if (!proxy.running()) {
      ASSERT_TRUE(start_proxy({"blockfile " + blockfile()}));
    }
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      const std::string got = fetch_raw(port, get_request(origin.url(path)));
      if (path == s.blocked) {
        EXPECT_TRUE(is_blocked(got)) << got;
      } else {
        EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
        EXPECT_TRUE(origin.wait_served(++served));
      }
    }
  }
  // The status page of a new connection lists the version now in force.
  const std::string page = fetch_raw(port, get_request("http://mordane.invalid/show-proxy-args"));
  EXPECT_NE(page.find("<pre>127.0.0.1/eeee\n<br></pre>"), std::string::npos) << page;
  EXPECT_TRUE(proxy.running());
}

TEST_F(Reload, TheFileItsSizeAndItsTimeAreCompared) {
  // New contents of the same size, written in place under the very
  // modification time already recorded, are not read: the proxy keeps the
  // version it has until the file's status shows a change.
  origin_server origin({.pieces = {ok_response("served")}});
  ASSERT_TRUE(write_rule_file(blockfile(), "127.0.0.1/old\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + blockfile()}));
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request(origin.url("/old")))));
  ASSERT_TRUE(write_rule_file(blockfile(), "127.0.0.1/new\n"));
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request(origin.url("/old")))));
  EXPECT_FALSE(is_blocked(fetch_raw(port, get_request(origin.url("/new")))));
  EXPECT_TRUE(origin.wait_served(1));
  // Setting only the time back, the contents untouched, is a change too.
  const timespec back = {.tv_sec = long_ago.tv_sec - 86400, .tv_nsec = 0};
  ASSERT_TRUE(set_mtime(blockfile(), back));
  EXPECT_FALSE(is_blocked(fetch_raw(port, get_request(origin.url("/old")))));
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request(origin.url("/new")))));
  EXPECT_TRUE(origin.wait_served(2));
  // Another size under the same time is a change: two rewrites within one
  // tick of the clock are both seen.
  ASSERT_TRUE(write_rule_file(blockfile(), "127.0.0.1/new\n127.0.0.1/other\n", back));
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request(origin.url("/other/x")))));
  // So is another file of the same size and time moved into place.
  ASSERT_TRUE(write_rule_file(blockfile() + ".new", "127.0.0.1/old\n127.0.0.1/third\n", back));
  ASSERT_EQ(std::rename((blockfile() + ".new").c_str(), blockfile().c_str()), 0);
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request(origin.url("/third")))));
  EXPECT_FALSE(is_blocked(fetch_raw(port, get_request(origin.url("/new")))));
  EXPECT_TRUE(origin.wait_served(3));
}

TEST_F(Reload, ConnectionKeepsTheRulesItWasAcceptedWith) {
  origin_server origin({.pieces = {ok_response("served")}});
  ASSERT_TRUE(write_rule_file(blockfile(), "127.0.0.1/old\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + blockfile()}));
  raw_client early(port);
  ASSERT_TRUE(early.connected());
  // The kernel hands a connection on once its first bytes came, and in that
  // order: once this later one has its answer, the early one has been
  // accepted, with the rules of that moment.
  const std::string request = get_request(origin.url("/old"));
  ASSERT_TRUE(early.send(request.substr(0, 4)));
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request(origin.url("/old")))));
  ASSERT_TRUE(write_rule_file(blockfile(), "127.0.0.1/new\n", {.tv_sec = 1100000000, .tv_nsec = 0}));
  ASSERT_TRUE(early.send(request.substr(4)));
  EXPECT_TRUE(is_blocked(early.read_until_close()));
  // A connection accepted after the change has the new rules.
  EXPECT_FALSE(is_blocked(fetch_raw(port, get_request(origin.url("/old")))));
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request(origin.url("/new")))));
}

// How often text occurs in the log.
std::size_t count_in(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

TEST_F(Reload, FileThatFailsToReloadLeavesTheRulesInForce) {
  origin_server origin({.pieces = {ok_response("served")}});
  ASSERT_TRUE(write_rule_file(blockfile(), "ads.invalid\n127.0.0.1/old\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + blockfile()}));
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request(origin.url("/old")))));
  const std::string l = label() + ": ";
  const std::string kept = l + "the blockfile '" + blockfile() + "' loaded before stays in force\n";
  struct breakage {
    const char* what;
    std::function<bool()> make;
    std::string logged;  // the failure line, once however many connections follow
  };
  const breakage breakages[] = {
      {"a typo saved into the file",
       [&] { return write_rule_file(blockfile(), "ads.invalid\n127.0.0.1/(\n", {.tv_sec = 1100000000, .tv_nsec = 0}); },
       l + "error compiling "},
      {"the file removed", [&] { return unlink(blockfile().c_str()) == 0; },
       l + "can't load blockfile '" + blockfile() + "': No such file or directory\n" + kept},
      {"a directory in its place", [&] { return mkdir(blockfile().c_str(), 0700) == 0; },
       l + "can't load blockfile '" + blockfile() + "': Is a directory\n" + kept},
  };
  std::size_t served = 0;
  for (const breakage& b : breakages) {
    SCOPED_TRACE(b.what);
    const std::size_t logged_before = log().size();
    ASSERT_TRUE(b.make());
    for (int i = 0; i < 5; ++i) {
      // The old rules still block, and everything else is still served.
      EXPECT_TRUE(is_blocked(fetch_raw(port, get_request(origin.url("/old")))));
      EXPECT_TRUE(is_blocked(fetch_raw(port, get_request("http://ads.invalid/"))));
      EXPECT_EQ(body_of(fetch_raw(port, get_request(origin.url("/other")))), "served");
      EXPECT_TRUE(origin.wait_served(++served));
    }
    EXPECT_TRUE(proxy.running());
    const std::string added = log().substr(logged_before);
    EXPECT_EQ(added.rfind(b.logged, 0), 0u) << added;
    EXPECT_EQ(count_in(added, kept), 1u) << added;
  }
  // Mended: the next connection has the new rules.
  ASSERT_EQ(rmdir(blockfile().c_str()), 0);
  ASSERT_TRUE(write_rule_file(blockfile(), "127.0.0.1/new\n", {.tv_sec = 1200000000, .tv_nsec = 0}));
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request(origin.url("/new")))));
  EXPECT_FALSE(is_blocked(fetch_raw(port, get_request(origin.url("/old")))));
  EXPECT_TRUE(proxy.running());
}

TEST_F(Reload, AclfileThatFailsToReloadKeepsItsList) {
  origin_server origin({.pieces = {ok_response("served")}});
  const std::string aclfile = dir.file("aclfile");
  ASSERT_TRUE(write_rule_file(aclfile, "permit 127.0.0.1\n"));
  ASSERT_TRUE(start_proxy({"aclfile " + aclfile}));
  EXPECT_EQ(body_of(fetch_raw(port, get_request(origin.url("/a")))), "served");
  ASSERT_TRUE(write_rule_file(aclfile, "allow 127.0.0.1\n", {.tv_sec = 1100000000, .tv_nsec = 0}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(body_of(fetch_raw(port, get_request(origin.url("/b")))), "served");
  EXPECT_EQ(count_in(log(), "the aclfile '" + aclfile + "' loaded before stays in force\n"), 1u)
      << log();
  EXPECT_TRUE(proxy.running());
}

// ---------------------------------------------------------------------------
// Bad rule files at start-up.

class BadRuleFile : public ::testing::Test {
 protected:
  // Runs mordane to its end on a configuration naming the given rule files
  // (directive, contents); a proxy still running after two seconds is ended.
  run_result run_with(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string conf = "listen-address 127.0.0.1:" + std::to_string(free_port()) + "\n";
    for (const auto& [directive, text] : files) {
      const std::string path = dir.file(directive);
      EXPECT_TRUE(write_rule_file(path, text));
      conf += directive + " " + path + "\n";
    }
    EXPECT_TRUE(write_file(dir.file("mordane.conf"), conf));
    return run_to_completion({.path = mordane_bin, .argv = {mordane_bin, dir.file("mordane.conf")}},
                             dir, 2000);
  }
  std::string failure_line(const std::string& kind, const std::string& error) const {
    return mordane_bin + ": can't load " + kind + " '" + dir.file(kind) + "': " + error + "\n";
  }
  temp_dir dir;
};

TEST_F(BadRuleFile, FatalLinesEndTheProgramWithStatusOne) {
  struct fatal_case {
    const char* what;
    std::string directive;
    std::string text;
    std::string error;  // the text ending the failure line
  };
  const fatal_case cases[] = {
      {"last line without its line end", "blockfile", "ads.invalid\nmore.invalid", "Invalid argument"},
      {"a comment without its line end", "blockfile", "ads.invalid\n# the end", "Invalid argument"},
      {"cookiefile, last line without its line end", "cookiefile", ">a.invalid", "Invalid argument"},
      {"trustfile, last line without its line end", "trustfile", "+a.invalid", "Invalid argument"},
      {"forwardfile, last line without its line end", "forwardfile", "a.invalid . . .",
       "Invalid argument"},
      {"a line longer than one read", "blockfile", "a.invalid/" + std::string(6000, 'x') + "\n",
       "Invalid argument"},
  };
  for (const fatal_case& c : cases) {
    SCOPED_TRACE(c.what);
    const run_result r = run_with({{c.directive, c.text}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(failure_line(c.directive, c.error)), std::string::npos) << r.out;
  }
}

TEST_F(BadRuleFile, PathThatDoesNotCompileIsReportedFirst) {
  const run_result r = run_with({{"blockfile", "ok.invalid\nads.invalid/a(b\n"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string compiling = mordane_bin + ": error compiling ads.invalid/a(b: ";
  const std::size_t first = r.out.find(compiling);
  ASSERT_NE(first, std::string::npos) << r.out;
  const std::string failure = mordane_bin + ": can't load blockfile '" + dir.file("blockfile") + "': ";
  const std::size_t then = r.out.find(failure);
  ASSERT_NE(then, std::string::npos) << r.out;
  EXPECT_LT(first, then);
  // The expression library's own message, on one line before the failure line.
  EXPECT_EQ(r.out.find('\n', first) + 1, then) << r.out;
  EXPECT_GT(then, first + compiling.size() + 1) << "no message from the expression library";
}

class ForwardfileFormat : public ProxyTest {};

TEST_F(ForwardfileFormat, LinesOfOtherThanFourFieldsAreSkipped) {
  // The line-format messages go to standard error, not to the log; the file
  // loads with the good line and the proxy starts.
  origin_server parent({.pieces = {ok_response("parent")}});
  ASSERT_TRUE(write_rule_file(dir.file("forwardfile"),
                              "a.invalid . direct\n"
                              "   \n"
                              "b.invalid . . . .\n"
                              "c.invalid 127.0.0.1:" + std::to_string(parent.port()) + " . .\n"));
  ASSERT_TRUE(start_proxy({"forwardfile " + dir.file("forwardfile")}));
  EXPECT_EQ(errors(),
            "error in forwardfile: a.invalid . direct\n"
            "error in forwardfile:    \n"
            "error in forwardfile: b.invalid . . . .\n");
  EXPECT_EQ(log(), label() + ": listening on 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(body_of(fetch_raw(port, get_request("http://c.invalid/x"))), "parent");
  EXPECT_EQ(parent.request(0), "GET http://c.invalid/x HTTP/1.0\r\nConnection: close\r\n\r\n");
}

TEST_F(BadRuleFile, ForwardfileRoutesThatCannotWorkFailTheLoad) {
  struct route_case {
    const char* what;
    std::string line;
  };
  const route_case cases[] = {
      {"protocol in capitals", "a.invalid . SOCKS .\n"},
      {"unknown protocol", "a.invalid . http .\n"},
      {"direct with a SOCKS server but no port", "a.invalid . direct socks.invalid\n"},
      {"SOCKS port 0", "a.invalid . socks4 socks.invalid:0\n"},
  };
  for (const route_case& c : cases) {
    SCOPED_TRACE(c.what);
    const run_result r = run_with({{"forwardfile", "ok.invalid . . .\n" + c.line}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(mordane_bin + ": can't load forwardfile '" + dir.file("forwardfile") + "': "),
              std::string::npos)
        << r.out;
  }
}

TEST_F(BadRuleFile, EveryFailingFileIsReported) {
  const run_result r = run_with(
      {{"cookiefile", "a.invalid"}, {"blockfile", "ok.invalid\n"}, {"trustfile", "b.invalid/("}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(failure_line("cookiefile", "Invalid argument")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(mordane_bin + ": can't load trustfile '" + dir.file("trustfile") + "': "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("can't load blockfile"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// Memory of the listening process.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

class ListenerMemory : public ProxyTest {};

TEST_F(ListenerMemory, StaysFlatOverConnectionsAndReloads) {
  if (address_sanitizer) GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
  const std::string blockfile = dir.file("blockfile");
  // A file of some size, so that every reload builds a real version.
  const auto rules_of = [](int round) {
    std::string text;
    for (int i = 0; i < 50; ++i)
      text += "ads" + std::to_string(i) + ".invalid/round" + std::to_string(round) + "/(a|b)*\n";
    return text;
  };
  ASSERT_TRUE(write_rule_file(blockfile, rules_of(0)));
  ASSERT_TRUE(start_proxy({"blockfile " + blockfile}));
  const std::string request = get_request("http://mordane.invalid/show-proxy-args");
  std::optional<long> after_warm_up;
  int round = 0;
  for (int connection = 1; connection <= 2000; ++connection) {
    const std::string page = fetch_raw(port, request);
    ASSERT_EQ(page.rfind("HTTP/1.0 200 OK\n", 0), 0u) << "connection " << connection << ": " << page;
    if (connection == 100) after_warm_up = resident_kib(proxy.pid());
    if (connection % 100 == 0) {
      ++round;
      ASSERT_TRUE(write_rule_file(blockfile, rules_of(round),
                                  {.tv_sec = long_ago.tv_sec + round, .tv_nsec = 0}));
    }
  }
  const std::optional<long> at_end = resident_kib(proxy.pid());
  ASSERT_TRUE(after_warm_up && at_end) << "no VmRSS for the listener";
  RecordProperty("listener_kib_after_100", std::to_string(*after_warm_up));
  RecordProperty("listener_kib_after_2000", std::to_string(*at_end));
  EXPECT_LE(*at_end - *after_warm_up, 2048) << "KiB after 100 connections: " << *after_warm_up
                                            << ", after 2000: " << *at_end;
  // The last reload is in force: the proxy really read the file every time.
  const std::string page = fetch_raw(port, request);
  EXPECT_NE(page.find("/round" + std::to_string(round) + "/"), std::string::npos);
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request("http://ads7.invalid/round20/ab"))));
  EXPECT_TRUE(proxy.running());
}

}  // namespace
}  // namespace mordane::e2e
