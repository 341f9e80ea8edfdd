// tests/e2e_explain_test.cc: mordane --explain CONFIG URL [REFERRER] against
// the running proxy: for the same configuration and request, the line that
// --explain names is the line the proxy acted on, and its answer is the one
// the browser gets.
#include <string>
#include <vector>

#include "tests/support/filters_support.h"
#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

class Explain : public ProxyTest {
 protected:
  // Rule files whose lines each decide one of the requests below; every
  // .invalid host goes to the origin as its parent proxy.
  ::testing::AssertionResult start_explained(const origin_server& origin) {
    parent = "127.0.0.1:" + std::to_string(origin.port());
    forward_line = "invalid " + parent + " . .";
    const bool written =
        write_rule_file(dir.file("blockfile"),
                        "# blocked sites\nads.invalid\n~ads.invalid/public/\n") &&
        write_rule_file(dir.file("cookiefile"), ">shop.invalid\n") &&
        write_rule_file(dir.file("trustfile"),
                        "+search.invalid\n~ads.invalid\n~shop.invalid\nbad.invalid\n") &&
        write_rule_file(dir.file("forwardfile"),
                        "# all through the origin\n" + forward_line + "\n");
    if (!written) return ::testing::AssertionFailure() << "cannot write the rule files";
    return start_proxy(
        {"blockfile " + dir.file("blockfile"), "cookiefile " + dir.file("cookiefile"),
         "trustfile " + dir.file("trustfile"), "forwardfile " + dir.file("forwardfile")});
  }
  // mordane --explain on the configuration the running proxy was started with.
  run_result explain(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {mordane_bin, "--explain", dir.file("mordane.conf")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to_completion({.path = mordane_bin, .argv = argv}, dir, wait_ms, "explain");
  }
  // "FILE:N  TEXT" of a rule file in dir.
  std::string named(const std::string& file, int line, const std::string& text) {
    return dir.file(file) + ":" + std::to_string(line) + "  " + text;
  }
  std::string route_line() {
    return "route    " + named("forwardfile", 2, forward_line) + "  -> via parent proxy " + parent +
           "\n";
  }
  std::string passed() { return "answer   passed to the parent proxy " + parent + "\n"; }

  std::string parent;
  std::string forward_line;
};

TEST_F(Explain, NamesTheLinesTheRunningProxyActsOn) {
  origin_server origin(
      {.pieces = {"HTTP/1.0 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 6\r\n\r\npassed"}});
  ASSERT_TRUE(start_explained(origin));
  const std::string no_cookies = "cookies  default  -> not sent, not accepted\n";
  std::size_t served = 0;

  // A blocking line: the blocked reply carries that line's pattern.
  run_result r = explain({"http://ads.invalid/x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, route_line() + no_cookies + "block    " + named("blockfile", 2, "ads.invalid") +
                       "  -> blocked\ntrust    not reached\nanswer   the blocked reply (202)\n");
  EXPECT_EQ(fetch_raw(port, "GET http://ads.invalid/x HTTP/1.0\r\n\r\n"),
            blocked_reply("ads.invalid", "%2Fx", "ads.invalid"));

  // The exception line after it, then the trust line of the site.
  r = explain({"http://ads.invalid/public/a"});
  EXPECT_EQ(r.out, route_line() + no_cookies + "block    " +
                       named("blockfile", 3, "~ads.invalid/public/") +
                       "  -> not blocked (exception)\ntrust    " +
                       named("trustfile", 2, "~ads.invalid") + "  -> trusted\n" + passed());
  std::string got = fetch_raw(port, "GET http://ads.invalid/public/a HTTP/1.0\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
  ASSERT_TRUE(origin.wait_served(++served));
  EXPECT_EQ(origin.request(served - 1).rfind("GET http://ads.invalid/public/a HTTP/1.0\r\n", 0),
            0u);

  // The cookie line: the browser's cookie goes out, the server's is refused.
  r = explain({"http://shop.invalid/"});
  EXPECT_EQ(r.out, route_line() + "cookies  " + named("cookiefile", 1, ">shop.invalid") +
                       "  -> sent, not accepted\nblock    default  -> not blocked\ntrust    " +
                       named("trustfile", 3, "~shop.invalid") + "  -> trusted\n" + passed());
  got = fetch_raw(port, "GET http://shop.invalid/ HTTP/1.0\r\nCookie: a=1\r\n\r\n");
  ASSERT_TRUE(origin.wait_served(++served));
  EXPECT_NE(origin.request(served - 1).find("\r\nCookie: a=1\r\n"), std::string::npos)
      << origin.request(served - 1);
  EXPECT_EQ(got.find("Set-Cookie"), std::string::npos) << got;

  // A line naming the site refuses it even from a trusted referrer.
  r = explain({"http://bad.invalid/", "http://search.invalid/q"});
  EXPECT_EQ(r.out, route_line() + no_cookies + "block    default  -> not blocked\ntrust    " +
                       named("trustfile", 4, "bad.invalid") +
                       "  -> untrusted\nanswer   the untrusted reply (202)\n");
  got = fetch_raw(port,
                  "GET http://bad.invalid/ HTTP/1.0\r\nReferer: http://search.invalid/q\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.0 202 Request for untrusted URL\n", 0), 0u) << got;

  // A blocked tunnel gets the 403 reply.
  r = explain({"ads.invalid:443"});
  EXPECT_EQ(r.out, route_line() + no_cookies + "block    " + named("blockfile", 2, "ads.invalid") +
                       "  -> blocked\ntrust    not reached\nanswer   the blocked reply (403)\n");
  EXPECT_EQ(fetch_raw(port, "CONNECT ads.invalid:443 HTTP/1.0\r\n\r\n"),
            blocked_tunnel_reply("ads.invalid%3A443", "ads.invalid"));
  EXPECT_EQ(origin.requests().size(), served) << "a refused request reached the origin";
}

// The trusted referrer's "+" line, and the line it appends: explaining
// appends nothing, the proxy appends exactly the line named, and from then
// on that line decides.
TEST_F(Explain, TrustedReferrerAppendsTheLineItNames) {
  origin_server origin({.pieces = {ok_response("passed")}});
  ASSERT_TRUE(start_explained(origin));
  const std::string before = read_file(dir.file("trustfile"));
  const std::string head = route_line() + "cookies  default  -> not sent, not accepted\n" +
                           "block    default  -> not blocked\n";
  run_result r = explain({"http://new.invalid/~ann/pics/a.gif", "http://search.invalid/q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            head + "trust    " + named("trustfile", 1, "+search.invalid") +
                "  -> trusted: the referrer matches this line; appends ~new.invalid/~ann/ once connected\n" +
                passed());
  EXPECT_EQ(read_file(dir.file("trustfile")), before);
  r = explain({"http://new.invalid/~ann/pics/a.gif"});
  EXPECT_EQ(r.out, head +
                       "trust    default  -> untrusted: no line matches the site and there is no "
                       "referrer\nanswer   the untrusted reply (202)\n");

  const std::string got = fetch_raw(port,
                                    "GET http://new.invalid/~ann/pics/a.gif HTTP/1.0\r\nReferer: "
                                    "http://search.invalid/q\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(read_file(dir.file("trustfile")), before + "~new.invalid/~ann/\n");
  r = explain({"http://new.invalid/~ann/x"});
  EXPECT_EQ(r.out, head + "trust    " + named("trustfile", 5, "~new.invalid/~ann/") +
                       "  -> trusted\n" + passed());
}

// The same lines on the proxy's own host, as a page for the browser; on any
// other host the path is the site's own.
TEST_F(Explain, PageOnTheProxysOwnHostShowsTheSameLines) {
  origin_server origin({.pieces = {ok_response("the site's own page")}});
  ASSERT_TRUE(start_explained(origin));
  const std::string own_hosts[] = {explanation_host, "127.0.0.1:" + std::to_string(port)};
  const char* const urls[] = {"http://ads.invalid/x?a=<b>&c", "http://shop.invalid/",
                              "ads.invalid:443"};
  for (std::size_t i = 0; i < std::size(urls); ++i) {
    const char* url = urls[i];
    // On either of the proxy's names.
    const std::string& own = own_hosts[i % 2];
    SCOPED_TRACE(own + " " + url);
    const run_result r = explain({url});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page =
        fetch_raw(port, "GET http://" + own + "/explain?" + url + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\n", 0), 0u) << page;
    EXPECT_NE(page.find("<pre>\n" + html_escaped(r.out) + "</pre>\n"), std::string::npos)
        << page << "\n"
        << r.out;
  }
  EXPECT_EQ(origin.requests().size(), 0u);
  const std::string elsewhere =
      fetch_raw(port, "GET http://shop.invalid/explain?http://ads.invalid/ HTTP/1.0\r\n\r\n");
  EXPECT_NE(elsewhere.find("the site's own page"), std::string::npos) << elsewhere;
  ASSERT_TRUE(origin.wait_served(1));
  EXPECT_EQ(origin.request(0).rfind(
                "GET http://shop.invalid/explain?http://ads.invalid/ HTTP/1.0\r\n", 0),
            0u);
}

TEST_F(Explain, FailsAsStartUpFailsAndWantsItsOperands) {
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), "ads.invalid\nno line end"));
  ASSERT_TRUE(write_file(dir.file("broken.conf"), "blockfile " + dir.file("blockfile") + "\n"));
  const command cmd = {
      .path = mordane_bin,
      .argv = {mordane_bin, "--explain", dir.file("broken.conf"), "http://a.invalid/"}};
  const run_result broken = run_to_completion(cmd, dir);
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, label_of(mordane_bin, mordane_bin) + ": can't load blockfile '" +
                            dir.file("blockfile") + "': Invalid argument\n");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--explain", dir.file("broken.conf")},
        std::vector<std::string>{"--explain", "a.conf", "http://a/", "http://b/", "extra"}}) {
    std::vector<std::string> argv = {mordane_bin};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run_to_completion({.path = mordane_bin, .argv = argv}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("mordane --explain CONFIG URL [REFERRER]\n"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace mordane::e2e
