// tests/e2e_filters_test.cc: the rule files at work in the running proxy: block
// and exception lines, the blocked and untrusted replies and the pages their
// links lead to, the trustfile growing through trusted referrers, cookie rules
// with the jar, forwardfile routes through parent proxies, the status page, and
// the image that mordane-gif sends for a blocked picture.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/filters_support.h"
#include "tests/support/harness.h"
#include "tests/support/peers.h"

namespace mordane::e2e {
namespace {

// A browser's GET for url with the given header lines (each ending in CR LF).
std::string get_request(const std::string& url, const std::string& headers = "") {
  return "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n";
}

// The forwardfile line that sends every request for a host under ".invalid"
// to the server on port as its parent proxy.
std::string invalid_hosts_via(int port) {
  return "invalid 127.0.0.1:" + std::to_string(port) + " . .\n";
}

// Makes a file immutable for the life of the object (even root cannot write
// to it then), where the file system allows it.
class immutable_file {
 public:
  explicit immutable_file(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
    int flags = 0;
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    held_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~immutable_file() {
    int flags = 0;
    if (held_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) close(fd_);
  }
  immutable_file(const immutable_file&) = delete;
  immutable_file& operator=(const immutable_file&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

std::string program_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == mordane_gif_bin ? "MordaneGif" : "Mordane";
}

// ---------------------------------------------------------------------------
// Block and exception lines.

class Blocking : public ProxyTest {};

TEST_F(Blocking, LastMatchingLineDecides) {
  origin_server origin({.pieces = {ok_response("passed")}});
  const std::string here = origin.authority();
  struct block_case {
    const char* lines;
    std::string path;
    std::string blocked_by;  // pattern shown in the reply, "" when the request passes
  };
  const block_case cases[] = {
      // An exception after the broader line lets its paths through.
      {"127.0.0.1\n~127.0.0.1/public\n", "/public/a", ""},
      {"127.0.0.1\n~127.0.0.1/public\n", "/a", "127.0.0.1"},
      // Before it, the broader line decides everything.
      {"~127.0.0.1/public\n127.0.0.1\n", "/public/a", "127.0.0.1"},
      // A path matches from its start, without regard to letter case.
      {"127.0.0.1/ads\n", "/ads", "127.0.0.1/ads"},
      {"127.0.0.1/ads\n", "/ADS/x", "127.0.0.1/ads"},
      {"127.0.0.1/ads\n", "/adsl", "127.0.0.1/ads"},
      {"127.0.0.1/ads\n", "/x/ads", ""},
      // A path alone matches on every host; blanks and comments are ignored.
      {"# banners\n  / ban ner   # any host\n", "/banner.gif", "/banner"},
      // Another port, another host, a host above the pattern's: no match.
      {"127.0.0.1:1\n", "/p", ""},
      {"0.0.1\n", "/p", "0.0.1"},
      {"www.127.0.0.1\n", "/p", ""},
  };
  std::size_t passed = 0;
  for (const block_case& c : cases) {
    SCOPED_TRACE(std::string(c.lines) + " for " + c.path);
    ASSERT_TRUE(write_rule_file(dir.file("blockfile"), c.lines));
    ASSERT_TRUE(start_proxy({"blockfile " + dir.file("blockfile")}));
    const std::string got = fetch_raw(port, get_request(origin.url(c.path)));
    if (c.blocked_by.empty()) {
      ++passed;
      EXPECT_TRUE(origin.wait_served(passed));
      EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, blocked_reply(url_encoded(here), url_encoded(c.path), url_encoded(c.blocked_by)));
    }
  }
  EXPECT_EQ(origin.requests().size(), passed) << "a blocked request reached the origin";
}

// A numeric host is matched in its dotted-quad form and a path with its dot
// segments resolved and its escaped letters decoded: every spelling that
// reaches the same document is blocked by the same line, and a request that
// passes goes to the server as the browser wrote it.
TEST_F(Blocking, EverySpellingOfAHostAndPathIsBlocked) {
  origin_server origin({.pieces = {ok_response("passed")}});
  const std::string p = ":" + std::to_string(origin.port());
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), "127.0.0.1/ads/\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + dir.file("blockfile")}));
  const std::string blocked[] = {
      "2130706433" + p + "/ads/x", "0x7f000001" + p + "/ads/x", "0177.0.0.1" + p + "/ads/x",
      "127.1" + p + "/ads/x",      "127.0.0.1" + p + "/%61ds/x", "127.0.0.1" + p + "/x/../ads/x",
      "127.0.0.1" + p + "/./ads/x", "127.0.0.1" + p + "/%2e%2e/ads/x",
  };
  for (const std::string& target : blocked) {
    SCOPED_TRACE(target);
    const std::string authority = target.substr(0, target.find('/'));
    const std::string path = target.substr(target.find('/'));
    EXPECT_EQ(fetch_raw(port, get_request("http://" + target)),
              blocked_reply(url_encoded(authority), url_encoded(path), "127.0.0.1%2Fads%2F"));
  }
  EXPECT_TRUE(origin.requests().empty()) << origin.request(0);
  const std::string passed = fetch_raw(port, get_request("http://0x7f000001" + p + "/x/./y/%41"));
  EXPECT_EQ(passed.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << passed;
  EXPECT_EQ(origin.request(0), "GET /x/./y/%41 HTTP/1.0\r\nConnection: close\r\n\r\n");
}

TEST_F(Blocking, TunnelIsBlockedByItsHostOnly) {
  // A CONNECT request has no path, so a pattern with a path never blocks it.
  origin_server origin({.pieces = {"tunnelled"}});
  const std::string connect = "CONNECT " + origin.authority() + " HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), "127.0.0.1\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + dir.file("blockfile")}));
  EXPECT_EQ(fetch_raw(port, connect),
            blocked_tunnel_reply("127.0.0.1%3A" + std::to_string(origin.port()), "127.0.0.1"));

  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), "127.0.0.1/\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + dir.file("blockfile")}));
  raw_client browser(port);
  ASSERT_TRUE(browser.send(connect));
  const std::string established = connect_established_reply(mordane_bin);
  EXPECT_EQ(browser.read_exactly(established.size()), established);
  ASSERT_TRUE(browser.send("through\r\n\r\n"));
  EXPECT_EQ(browser.read_until_close(), "tunnelled");
  EXPECT_EQ(origin.request(0), "through\r\n\r\n");
}

// A 2xx answer to CONNECT opens the tunnel for the client: a refused tunnel
// gets 403, which curl reports as the failure it is, instead of going on to
// speak TLS to the proxy's page.
TEST_F(Blocking, RefusedTunnelIsNotReportedAsOpen) {
  tls_origin tls(dir);
  ASSERT_TRUE(tls.ready()) << tls.problem();
  const std::string authority = "127.0.0.1:" + std::to_string(tls.port());
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), "127.0.0.1\n"));
  ASSERT_TRUE(write_rule_file(dir.file("trustfile"), "+trusted.invalid\n"));
  struct tunnel_case {
    std::string directive;
    std::string reply;
  };
  const tunnel_case cases[] = {
      {"blockfile " + dir.file("blockfile"), blocked_tunnel_reply(url_encoded(authority), "127.0.0.1")},
      {"trustfile " + dir.file("trustfile"), untrusted_tunnel_reply(url_encoded(authority), "undefined")},
  };
  for (const tunnel_case& c : cases) {
    SCOPED_TRACE(c.directive);
    ASSERT_TRUE(start_proxy({c.directive}));
    const run_result got =
        run_curl(port, {"-k", "-w", "%{http_connect}", "https://" + authority + "/"}, dir);
    EXPECT_NE(got.status, 0) << got.out;
    EXPECT_EQ(got.out, "403");
    EXPECT_EQ(fetch_raw(port, "CONNECT " + authority + " HTTP/1.0\r\n\r\n"), c.reply);
  }
}

class BlockedReply : public ProxyTest, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(Programs, BlockedReply, ::testing::Values(mordane_bin, mordane_gif_bin),
                         program_name);

TEST_P(BlockedReply, LinkLeadsToTheExplanationPage) {
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), "example.com/ads\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + dir.file("blockfile"), "debug 1"}, GetParam()));
  // The three values of the link are URL-encoded: ":" "/" "?" "=" included.
  const std::string reply =
      fetch_raw(port, get_request("http://www.example.com:81/ads/x?y=1", "Referer: http://r/\r\n"));
  EXPECT_EQ(reply, blocked_reply("www.example.com%3A81", "%2Fads%2Fx%3Fy%3D1", "example.com%2Fads"));
  EXPECT_TRUE(wait_for_log(label() + ": GPC\twww.example.com:81/ads/x?y=1 crunch!\n")) << log();

  // Following the link through the proxy, as a browser does, gets the page that
  // names the URL and the pattern; mordane.invalid is never contacted.
  const std::string link = first_link(reply);
  ASSERT_EQ(link,
            "http://" + explanation_host +
                "/zq-blocked-url?www.example.com%3A81+%2Fads%2Fx%3Fy%3D1+example.com%2Fads");
  const std::string page = blocked_explanation_page("www.example.com:81", "/ads/x?y=1",
                                                    "example.com/ads");
  const run_result followed = run_curl(port, {link}, dir);
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_EQ(followed.out, body_of(page));
  EXPECT_EQ(fetch_raw(port, get_request(link)), page);
  // The page is chosen before the log line is written, and cuts the path at its "?".
  EXPECT_TRUE(wait_for_log(label() + ": GPC\t" + explanation_host + "/zq-blocked-url crunch!\n"))
      << log();
}

// ---------------------------------------------------------------------------
// The trustfile.

class Trust : public ProxyTest {
 protected:
  // A trustfile that trusts trusted.invalid as a site and as a referrer and
  // distrusts bad.invalid; every .invalid host is reached through origin.
  ::testing::AssertionResult start_trusting(const origin_server& origin,
                                            const std::string& program = mordane_bin) {
    if (!write_rule_file(trustfile(), "+trusted.invalid\nbad.invalid\n") ||
        !write_rule_file(dir.file("forwardfile"), invalid_hosts_via(origin.port()))) {
      return ::testing::AssertionFailure() << "cannot write the rule files";
    }
    return start_proxy({"trustfile " + trustfile(), "forwardfile " + dir.file("forwardfile")},
                       program);
  }
  std::string trustfile() const { return dir.file("trustfile"); }
};

TEST_F(Trust, UntrustedReplyNamesTheReferrer) {
  origin_server origin({.pieces = {ok_response("trusted")}});
  ASSERT_TRUE(start_trusting(origin));
  struct untrusted_case {
    const char* what;
    std::string url;
    std::string headers;
    std::string authority, path, third;  // the link values, URL-encoded
  };
  const untrusted_case cases[] = {
      {"no referrer", "http://new.invalid/page", "", "new.invalid", "%2Fpage", "undefined"},
      {"an untrusted referrer", "http://new.invalid:8080/", "Referer: http://other.invalid/x\r\n",
       "new.invalid%3A8080", "%2F", "Referer%3A%20http%3A%2F%2Fother.invalid%2Fx"},
      {"a referrer without a path", "http://new.invalid/", "Referer: http://trusted.invalid\r\n",
       "new.invalid", "%2F", "Referer%3A%20http%3A%2F%2Ftrusted.invalid"},
      {"a distrusted site, trusted referrer", "http://www.bad.invalid/",
       "Referer: http://trusted.invalid/\r\n", "www.bad.invalid", "%2F",
       "Referer%3A%20http%3A%2F%2Ftrusted.invalid%2F"},
  };
  for (const untrusted_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fetch_raw(port, get_request(c.url, c.headers)),
              untrusted_reply(c.authority, c.path, c.third));
  }
  // The "+" line trusts its own site too.
  EXPECT_EQ(fetch_raw(port, get_request("http://trusted.invalid/")).rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_EQ(origin.request(0).rfind("GET http://trusted.invalid/ HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(read_file(trustfile()), "+trusted.invalid\nbad.invalid\n");
}

// Followed through the proxy, the untrusted reply's link shows the page
// with the site, the path and the Referer line that was refused.
TEST_F(Trust, UntrustedLinkShowsWhatWasRefused) {
  origin_server origin({.pieces = {ok_response("unused")}});
  ASSERT_TRUE(start_trusting(origin));
  const std::string reply =
      fetch_raw(port, get_request("http://new.invalid/a?b=1", "Referer: http://other.invalid/x\r\n"));
  const std::string link = first_link(reply);
  ASSERT_EQ(link, "http://" + explanation_host +
                      "/zq-untrusted-url?new.invalid+%2Fa%3Fb%3D1+Referer%3A%20http%3A%2F%2Fother.invalid%2Fx");
  const run_result followed = run_curl(port, {link}, dir);
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_NE(followed.out.find(") </A>intercepted the request for new.invalid/a?b=1\n"
                              "because the URL is not trusted.\n"),
            std::string::npos)
      << followed.out;
  EXPECT_NE(followed.out.find("The referrer in this request was <strong>Referer: "
                              "http://other.invalid/x</strong><br>\n"),
            std::string::npos)
      << followed.out;
  EXPECT_EQ(origin.requests().size(), 0u);
}

TEST_F(Trust, TrustedReferrerTrustsTheSiteForLaterConnections) {
  origin_server origin({.pieces = {ok_response("trusted")}});
  struct growth_case {
    std::string url;            // asked for with a trusted referrer
    std::string appended;       // the line the trustfile gains
    std::string later_trusted;  // then trusted without a referrer
    std::string later_refused;  // still untrusted without one
  };
  const growth_case cases[] = {
      {"http://new.invalid/", "~new.invalid\n", "http://www.new.invalid/other",
       "http://renew.invalid/"},
      {"http://new.invalid:8080/a", "~new.invalid:8080\n", "http://new.invalid:8080/b",
       "http://new.invalid/b"},
      {"http://home.invalid/~bob/pics/x.gif", "~home.invalid/~bob/\n",
       "http://home.invalid/~bob/index.html", "http://home.invalid/~eve/"},
      {"http://home.invalid/~bob", "~home.invalid\n", "http://home.invalid/~eve/", ""},
      // The user directory is written as an expression that matches itself
      // alone: an unbalanced "(" would make the next reload of the trustfile
      // fail and end the proxy.
      {"http://home.invalid/~b(ob/x", "~home.invalid/~b\\(ob/\n", "http://home.invalid/~b(ob/y",
       "http://home.invalid/~bob/"},
  };
  const std::string trusted_referrer = "Referer: http://trusted.invalid/index.html\r\n";
  std::size_t served = 0;
  for (const growth_case& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(start_trusting(origin));
    const std::string got = fetch_raw(port, get_request(c.url, trusted_referrer));
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    ASSERT_TRUE(origin.wait_served(++served));
    // The parent proxy gets the request as the browser sent it, Referer removed.
    EXPECT_EQ(origin.request(served - 1), "GET " + c.url + " HTTP/1.0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(read_file(trustfile()), "+trusted.invalid\nbad.invalid\n" + c.appended);

    // The next connection sees the grown file, without any referrer.
    const std::string later = fetch_raw(port, get_request(c.later_trusted));
    EXPECT_EQ(later.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << later;
    ASSERT_TRUE(origin.wait_served(++served));
    EXPECT_EQ(origin.request(served - 1).rfind("GET " + c.later_trusted + " HTTP/1.0\r\n", 0), 0u);
    if (!c.later_refused.empty()) {
      const std::string refused = fetch_raw(port, get_request(c.later_refused));
      EXPECT_EQ(refused.rfind("HTTP/1.0 202 Request for untrusted URL\n", 0), 0u) << refused;
    }
    EXPECT_TRUE(proxy.running()) << log();
    EXPECT_EQ(origin.requests().size(), served);
  }
}

// A trusted referrer cannot teach the trustfile a whole registry: a single
// label, a public suffix or a partial numeric host passes as trusted, but no
// line is appended for it.
TEST_F(Trust, NoLineTrustsAWholeRegistry) {
  origin_server parent({.pieces = {ok_response("via the parent")}});
  ASSERT_TRUE(write_rule_file(trustfile(), "+trusted.invalid\n"));
  ASSERT_TRUE(write_rule_file(dir.file("forwardfile"),
                              ". 127.0.0.1:" + std::to_string(parent.port()) + " . .\n"));
  ASSERT_TRUE(start_proxy({"trustfile " + trustfile(), "forwardfile " + dir.file("forwardfile")}));
  const std::string referrer = "Referer: http://trusted.invalid/links.html\r\n";
  std::size_t served = 0;
  for (const char* url : {"http://com/", "http://co.uk/", "http://github.io/", "http://127/",
                          "http://10.1/", "http://0/", "http://site.co.uk/a"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(body_of(fetch_raw(port, get_request(url, referrer))), "via the parent");
    ASSERT_TRUE(parent.wait_served(++served));
  }
  EXPECT_EQ(read_file(trustfile()), "+trusted.invalid\n~site.co.uk\n");
  // What was not appended is still untrusted without a referrer.
  const std::string refused = fetch_raw(port, get_request("http://www.example.com/"));
  EXPECT_EQ(refused.rfind("HTTP/1.0 202 Request for untrusted URL\n", 0), 0u) << refused;
  EXPECT_EQ(parent.requests().size(), served);
}

// The site is remembered only once its server (here, the parent proxy on
// its route) has been reached: names that lead nowhere add nothing.
TEST_F(Trust, SiteIsAppendedOnlyOnceItsServerIsReached) {
  origin_server origin({.pieces = {ok_response("reached")}});
  ASSERT_TRUE(write_rule_file(trustfile(), "+trusted.invalid\n"));
  ASSERT_TRUE(start_proxy({"trustfile " + trustfile()}));
  const std::string referrer = "Referer: http://trusted.invalid/links.html\r\n";
  const refused_port nobody;
  const std::string closed = nobody.authority();
  EXPECT_EQ(fetch_raw(port, get_request("http://" + closed + "/", referrer)),
            connect_failed_page(closed, "Connection refused"));
  if (loopback_only_network()) {
    for (int i = 0; i < 20; ++i) {
      const std::string host = "nowhere" + std::to_string(i) + ".invalid";
      EXPECT_EQ(fetch_raw(port, get_request("http://" + host + "/", referrer)),
                no_such_domain_page(host));
    }
  }
  EXPECT_EQ(read_file(trustfile()), "+trusted.invalid\n");
  EXPECT_EQ(body_of(fetch_raw(port, get_request(origin.url("/a"), referrer))), "reached");
  EXPECT_EQ(read_file(trustfile()), "+trusted.invalid\n~" + origin.authority() + "\n");
}

// A trustfile that cannot be written to says so in the log, once per site it
// could not remember; the request passes all the same.
TEST_F(Trust, UnwritableTrustfileIsLogged) {
  origin_server origin({.pieces = {ok_response("reached")}});
  ASSERT_TRUE(write_rule_file(trustfile(), "+trusted.invalid\n"));
  immutable_file frozen(trustfile());
  if (!frozen.held()) GTEST_SKIP() << "this file system cannot make a file immutable";
  ASSERT_TRUE(start_proxy({"trustfile " + trustfile()}));
  EXPECT_EQ(body_of(fetch_raw(port, get_request(origin.url("/a"),
                                                "Referer: http://trusted.invalid/\r\n"))),
            "reached");
  const std::string line = label() + ": can't open trustfile '" + trustfile() +
                           "' for appending: Operation not permitted\n";
  EXPECT_TRUE(wait_for_log(line)) << log();
  const std::string logged = log();
  EXPECT_EQ(logged.substr(logged.find('\n') + 1), line) << "one line after the listening line";
  EXPECT_EQ(read_file(trustfile()), "+trusted.invalid\n");
}

TEST_F(Trust, UntrustedExplanationPageListsTheTrustedReferrers) {
  origin_server origin({.pieces = {ok_response("unused")}});
  ASSERT_TRUE(write_rule_file(trustfile(), "+trusted.invalid\n+friend.invalid/ok\n~site.invalid\n"));
  ASSERT_TRUE(write_rule_file(dir.file("forwardfile"), invalid_hosts_via(origin.port())));
  ASSERT_TRUE(start_proxy({"trustfile " + trustfile(), "forwardfile " + dir.file("forwardfile"),
                           "trust_info_url http://help.invalid/why", "trust_info_url http://help.invalid/how"}));
  const std::string reply = fetch_raw(port, get_request("http://new.invalid/a"));
  const std::string link = first_link(reply);
  ASSERT_EQ(link, "http://" + explanation_host + "/zq-untrusted-url?new.invalid+%2Fa+undefined");
  const std::string page = fetch_raw(port, get_request(link));
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\nPragma: no-cache\n", 0), 0u) << page;
  const std::string tail =
      ") </A>intercepted the request for new.invalid/a\n"
      "because the URL is not trusted.\n"
      "<br><br>\n"
      "The referrer in this request was <strong>undefined</strong><br>\n"
      "<h3>The following referrers are trusted</h3>\n"
      "trusted.invalid<br>\n"
      "friend.invalid/ok<br>\n"
      "<p>You can learn more about what this means and what you may be able to do about it by "
      "reading the following documents:<br>\n"
      "<ol>\n"
      "<li> <a href=http://help.invalid/why>http://help.invalid/why</a><br>\n"
      "<li> <a href=http://help.invalid/how>http://help.invalid/how</a><br>\n"
      "</ol>\n"
      "</body>\n"
      "</html>\n";
  ASSERT_GE(page.size(), tail.size());
  EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
  EXPECT_EQ(origin.requests().size(), 0u);
}

// ---------------------------------------------------------------------------
// Cookies and the jar.

class Cookies : public ProxyTest {};

TEST_F(Cookies, EachSiteSendsAndAcceptsAsItsLineSays) {
  origin_server parent(
      {.pieces = {"HTTP/1.0 200 OK\r\nSet-Cookie: s=1; path=/\r\nContent-Length: 2\r\n\r\nok"}});
  ASSERT_TRUE(write_rule_file(dir.file("cookiefile"),
                              "both.invalid\n"
                              ">send.invalid\n"
                              "<accept.invalid\n"
                              "~neither.invalid\n"
                              "~quiet.both.invalid   # the last matching line decides\n"
                              ">\n"));
  ASSERT_TRUE(write_rule_file(dir.file("forwardfile"), invalid_hosts_via(parent.port())));
  const std::string jar = dir.file("jar");
  ASSERT_TRUE(start_proxy({"cookiefile " + dir.file("cookiefile"),
                           "forwardfile " + dir.file("forwardfile"), "jarfile " + jar,
                           "suppress-vanilla-wafer"}));
  struct cookie_case {
    const char* host;
    bool sends;    // the origin sees the browser's Cookie line
    bool accepts;  // the browser sees the origin's Set-Cookie line
  };
  const cookie_case cases[] = {
      {"both.invalid", true, true},     {"www.both.invalid", true, true},
      {"quiet.both.invalid", false, false}, {"send.invalid", true, false},
      {"accept.invalid", false, true},  {"neither.invalid", false, false},
      {"other.invalid", false, false},
  };
  std::string jar_records;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const cookie_case& c = cases[i];
    SCOPED_TRACE(c.host);
    const std::string url = std::string("http://") + c.host + "/c";
    const std::string got = fetch_raw(port, get_request(url, "Cookie: a=1\r\nCookie: b=2\r\n"));
    EXPECT_EQ(parent.request(i), "GET " + url + " HTTP/1.0\r\n" +
                                     (c.sends ? "Cookie: a=1; b=2\r\n" : "") +
                                     "Connection: close\r\n\r\n");
    EXPECT_EQ(got, std::string("HTTP/1.0 200 OK\r\n") +
                       (c.accepts ? "Set-Cookie: s=1; path=/\r\n" : "") +
                       "Content-Length: 2\r\nConnection: close\r\n\r\nok");
    // Every cookie a server sets is recorded, accepted or not.
    jar_records += std::string(c.host) + "\ts=1; path=/\n";
    EXPECT_EQ(read_file(jar), jar_records);
  }
}

// ---------------------------------------------------------------------------
// Forwardfile routes.

class Routes : public ProxyTest {};

TEST_F(Routes, ParentProxyGetsTheAbsoluteRequestLine) {
  origin_server first_parent({.pieces = {ok_response("first")}});
  origin_server second_parent({.pieces = {ok_response("second")}});
  origin_server direct({.pieces = {ok_response("direct")}});
  ASSERT_TRUE(write_rule_file(
      dir.file("forwardfile"),
      "# pattern  parent  protocol  socks server\n"
      "via.invalid  127.0.0.1:" + std::to_string(first_parent.port()) + "  .  .\n"
      "via.invalid/two\t127.0.0.1:" + std::to_string(second_parent.port()) + "\tdirect\t.\n"));
  ASSERT_TRUE(start_proxy({"forwardfile " + dir.file("forwardfile")}));

  EXPECT_EQ(body_of(fetch_raw(port, get_request("http://via.invalid/one?q=1"))), "first");
  EXPECT_EQ(first_parent.request(0), "GET http://via.invalid/one?q=1 HTTP/1.0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body_of(fetch_raw(port, get_request("http://WWW.Via.Invalid/two/x"))), "second");
  EXPECT_EQ(second_parent.request(0), "GET http://WWW.Via.Invalid/two/x HTTP/1.0\r\nConnection: close\r\n\r\n");
  // No line matches: straight to the server, with the path alone.
  EXPECT_EQ(body_of(fetch_raw(port, get_request(direct.url("/d")))), "direct");
  EXPECT_EQ(direct.request(0), "GET /d HTTP/1.0\r\nConnection: close\r\n\r\n");
  // A CONNECT goes to the parent as it came, and its answer comes back unchanged.
  const std::string tunnel = fetch_raw(port, "CONNECT via.invalid:443 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(tunnel, ok_response("first"));
  EXPECT_EQ(first_parent.request(1).rfind("CONNECT via.invalid:443 HTTP/1.0\r\n", 0), 0u)
      << first_parent.request(1);
  EXPECT_EQ(first_parent.requests().size(), 2u);
  EXPECT_EQ(second_parent.requests().size(), 1u);
  EXPECT_EQ(direct.requests().size(), 1u);
}

TEST_F(Routes, ThroughARealParentProxy) {
  peers::tinyproxy_server parent;
  if (!parent.start()) GTEST_SKIP() << "tinyproxy does not run here: " << parent.error();
  origin_server origin({.pieces = {ok_response("via tinyproxy")}});
  ASSERT_TRUE(write_rule_file(dir.file("forwardfile"),
                              origin.authority() + " " + parent.address() + " direct .\n"));
  ASSERT_TRUE(start_proxy({"forwardfile " + dir.file("forwardfile")}));
  const std::string got = fetch_raw(port, get_request(origin.url("/t?x=1")));
  EXPECT_EQ(body_of(got), "via tinyproxy") << got;
  EXPECT_EQ(origin.request(0).rfind("GET /t?x=1 HTTP/1.", 0), 0u) << origin.request(0);
  const std::vector<std::string> lines = parent.request_lines();
  ASSERT_EQ(lines.size(), 1u) << parent.log_text();
  EXPECT_NE(lines[0].find("GET " + origin.url("/t?x=1") + " HTTP/1.0"), std::string::npos)
      << lines[0];
}

// ---------------------------------------------------------------------------
// The status page.

class StatusPage : public ProxyTest, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(Programs, StatusPage, ::testing::Values(mordane_bin, mordane_gif_bin),
                         program_name);

std::string listing(const std::string& path, const std::vector<std::string>& escaped_lines) {
  std::string text = "<h2>The file `" + path + "' contains the following patterns</h2>\n<pre>";
  for (const std::string& line : escaped_lines) text += line + "\n<br>";
  return text + "</pre>";
}

std::string config_line(const std::string& name, const std::string& value) {
  return "<a href=\"http://mordane.invalid/ht/en/zqw2man.html#" + name + "\">" + name + "</a> " +
         value + "<br>\n";
}

TEST_P(StatusPage, ListsTheConfigurationAndTheRuleFilesInForce) {
  const std::string block = dir.file("blockfile"), cookie = dir.file("cookiefile"),
                    trust = dir.file("trustfile"), forward = dir.file("forwardfile"),
                    acl = dir.file("aclfile");
  ASSERT_TRUE(write_rule_file(block, "# ads\nads.invalid\n"));
  ASSERT_TRUE(write_rule_file(cookie, ">send.invalid\n<accept.invalid\n"));
  ASSERT_TRUE(write_rule_file(trust, "+trusted.invalid\n"));
  ASSERT_TRUE(write_rule_file(forward, "via.invalid 127.0.0.1:1 . .\n"));
  ASSERT_TRUE(write_rule_file(acl, "permit 127.0.0.1\n"));
  // A trustfile is in force, yet the page needs no trusted referrer.
  ASSERT_TRUE(start_proxy({"blockfile " + block, "cookiefile " + cookie, "trustfile " + trust,
                           "forwardfile " + forward, "aclfile " + acl, "debug 0"},
                          GetParam()));
  const std::string page = fetch_raw(port, get_request("http://mordane.invalid/show-proxy-args"));
  const std::string version = GetParam() == mordane_gif_bin ? "ZQ/2.0.1-GIF" : "ZQ/2.0.1";
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\nServer: " + version + "\nContent-type: text/html\n\n", 0), 0u)
      << page;
  const std::string middle =
      "<h2>The program was invoked as follows</h2>\n" + GetParam() + " " + dir.file("mordane.conf") +
      " <br>\n"
      "<br>\nand the following options were set in the configuration file<br><br>\n" +
      config_line("listen-address", "127.0.0.1:" + std::to_string(port)) +
      config_line("blockfile", block) + config_line("cookiefile", cookie) +
      config_line("trustfile", trust) + config_line("forwardfile", forward) +
      config_line("aclfile", acl) + config_line("debug", "0") +
      "<h2>It supports the following gateway protocols:</h2>\n"
      "direct . socks socks4 socks4a <br>\n" +
      listing(block, {"# ads", "ads.invalid"}) +
      listing(cookie, {"&gt;send.invalid", "&lt;accept.invalid"}) +
      listing(trust, {"+trusted.invalid"}) + listing(forward, {"via.invalid 127.0.0.1:1 . ."}) +
      "<h2>Source versions:</h2>\n<pre>";
  EXPECT_NE(page.find(middle), std::string::npos) << page;
  EXPECT_EQ(page.find("The file `" + acl), std::string::npos) << "the aclfile is never listed";
  EXPECT_EQ(page.substr(page.size() - std::min(page.size(), std::size_t{23})),
            "</small></body></html>\n");
}

// The targets of the page's links to http://mordane.invalid/, in order.
std::vector<std::string> links_to_the_proxy(const std::string& page) {
  const std::string mark = "<a href=\"http://mordane.invalid/";
  std::vector<std::string> links;
  for (std::size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
    const std::size_t start = at + 9;
    links.push_back(page.substr(start, page.find('"', start) - start));
  }
  return links;
}

// Every link of the status page leads to a page the proxy answers, none to
// "No such domain".
TEST_P(StatusPage, EveryLinkLeadsSomewhere) {
  ASSERT_TRUE(write_rule_file(dir.file("trustfile"), "~x.invalid\n"));
  ASSERT_TRUE(start_proxy({"trustfile " + dir.file("trustfile"), "debug 0",
                           "user-agent Lynx <2.8>"},
                          GetParam()));
  const std::string page = fetch_raw(port, get_request("http://mordane.invalid/show-proxy-args"));
  const std::vector<std::string> links = links_to_the_proxy(page);
  ASSERT_GE(links.size(), 8u) << page;
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    const run_result got = run_curl(port, {"-i", link}, dir);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out.rfind("HTTP/1.0 200 OK\n", 0), 0u) << got.out;
    EXPECT_EQ(got.out.find("No such domain"), std::string::npos);
    EXPECT_NE(got.out.find("man mordane"), std::string::npos) << got.out;
  }
  // The manual shows each directive's value in force, escaped.
  const std::string manual = body_of(fetch_raw(port, get_request(links[1])));
  EXPECT_NE(manual.find("<a name=\"user-agent\"><strong>user-agent</strong></a>"),
            std::string::npos)
      << manual;
  EXPECT_NE(manual.find("In force: <code>Lynx &lt;2.8&gt;</code>"), std::string::npos) << manual;
  EXPECT_NE(manual.find("In force: <code>" + dir.file("trustfile") + "</code>"), std::string::npos);
}

TEST_P(StatusPage, TheProxysRootIsAnIndexOfItsPages) {
  origin_server origin({.pieces = {ok_response("the site's own")}});
  ASSERT_TRUE(start_proxy({}, GetParam()));
  for (const std::string& url :
       {std::string("http://mordane.invalid/"), std::string("http://Mordane.Invalid/?x"),
        "http://127.0.0.1:" + std::to_string(port) + "/"}) {
    SCOPED_TRACE(url);
    const std::string page = fetch_raw(port, get_request(url));
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\nServer: ZQ/2.0.1", 0), 0u) << page;
    EXPECT_NE(page.find("<title>Internet Mordane: Built-in pages</title>"), std::string::npos);
  }
  // Every page it names is there.
  const std::string index = fetch_raw(port, get_request("http://mordane.invalid/"));
  const std::vector<std::string> links = links_to_the_proxy(index);
  ASSERT_GE(links.size(), 5u) << index;
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    const std::string got = fetch_raw(port, get_request(link));
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK", 0), 0u) << got;
    EXPECT_EQ(got.find("No such domain"), std::string::npos);
  }
  // Another site's root is that site's.
  EXPECT_EQ(body_of(fetch_raw(port, get_request(origin.url("/")))), "the site's own");
}

// The pages are the proxy's own: on any other host the path is an ordinary
// request, filtered and sent to the site, so that no site's script can read
// the status page as one of its own documents.
TEST_P(StatusPage, AnsweredOnlyOnTheProxysOwnHost) {
  origin_server origin({.pieces = {ok_response("the site's own")}});
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), "127.0.0.1/blocked\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + dir.file("blockfile")}, GetParam()));
  const std::string own[] = {
      "http://mordane.invalid/show-proxy-args",
      "http://MORDANE.invalid/x/show-proxy-args",
      "http://127.0.0.1:" + std::to_string(port) + "/show-proxy-args",
  };
  for (const std::string& url : own) {
    SCOPED_TRACE(url);
    const std::string page = fetch_raw(port, get_request(url));
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\nServer: ZQ/2.0.1", 0), 0u) << page;
  }
  for (const std::string path : {"/show-proxy-args", "/x/zq-blocked-url?a+b+c", "/zq-untrusted-url"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(body_of(fetch_raw(port, get_request(origin.url(path)))), "the site's own");
  }
  // The browser may have its answer before the origin has finished with the
  // connection; count only what it has served to the end.
  ASSERT_TRUE(origin.wait_served(3));
  EXPECT_EQ(origin.request(0), "GET /show-proxy-args HTTP/1.0\r\nConnection: close\r\n\r\n");
  // Elsewhere the path is filtered like any other.
  EXPECT_EQ(fetch_raw(port, get_request(origin.url("/blocked/show-proxy-args"))),
            blocked_reply(url_encoded(origin.authority()), "%2Fblocked%2Fshow-proxy-args",
                          "127.0.0.1%2Fblocked"));
  EXPECT_EQ(origin.requests().size(), 3u);
}

// ---------------------------------------------------------------------------
// The image in place of a blocked picture.

class ImageSubstitute : public ProxyTest, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(Programs, ImageSubstitute,
                         ::testing::Values(mordane_bin, mordane_gif_bin), program_name);

TEST_P(ImageSubstitute, OnlyMordaneGifSendsItForImagePaths) {
  ASSERT_EQ(image_reply.size(), 87u);
  const bool gif_build = GetParam() == mordane_gif_bin;
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), "/ads\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + dir.file("blockfile"), "debug 1"}, GetParam()));
  struct image_case {
    std::string path;
    std::string encoded_path;
    bool image;  // what mordane-gif sends: the image, or the block page
  };
  const image_case cases[] = {
      {"/ads/x.gif", "%2Fads%2Fx.gif", true},
      {"/ads/X.GIF", "%2Fads%2FX.GIF", true},
      {"/ads/a.jpg", "%2Fads%2Fa.jpg", true},
      {"/ads/a.JPeG", "%2Fads%2Fa.JPeG", true},
      {"/ads/show?src=b.Gif", "%2Fads%2Fshow%3Fsrc%3Db.Gif", true},
      {"/ads.jpg.html", "%2Fads.jpg.html", true},
      {"/ads/x.html", "%2Fads%2Fx.html", false},
      {"/ads/gifts", "%2Fads%2Fgifts", false},
      {"/ads/x.jpe", "%2Fads%2Fx.jpe", false},
  };
  for (const image_case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got = fetch_raw(port, get_request("http://pics.invalid" + c.path));
    if (gif_build && c.image) {
      EXPECT_EQ(got, image_reply);
    } else {
      EXPECT_EQ(got, blocked_reply("pics.invalid", c.encoded_path, "%2Fads"));
    }
    // The log line shows the path as the browser wrote it.
    EXPECT_TRUE(wait_for_log(label() + ": GPC\tpics.invalid" + c.path + " crunch!\n")) << log();
  }
}

TEST_P(ImageSubstitute, BuiltInPagesAreImagesOnlyByTheirPath) {
  const bool gif_build = GetParam() == mordane_gif_bin;
  ASSERT_TRUE(start_proxy({}, GetParam()));
  // The explanation page has cut its path at the "?" before the image test, so
  // the picture named in its query does not turn it into the image.
  const std::string page = fetch_raw(
      port, get_request("http://mordane.invalid/zq-blocked-url?www.example.com+%2Fads%2Fx.gif+example.com%2Fads"));
  EXPECT_EQ(page, blocked_explanation_page("www.example.com", "/ads/x.gif", "example.com/ads"));
  // A picture in the path itself counts for a built-in page like for any answer.
  const std::string status = fetch_raw(port, get_request("http://mordane.invalid/pics.gif/show-proxy-args"));
  if (gif_build) {
    EXPECT_EQ(status, image_reply);
  } else {
    EXPECT_EQ(status.rfind("HTTP/1.0 200 OK\nServer: ZQ/2.0.1\n", 0), 0u) << status;
  }
}

}  // namespace
}  // namespace mordane::e2e
