// tests/e2e_browser_test.cc: the built programs as a real browser meets them.
// Headless Chromium loads pages from web sites on 127.0.0.x through the proxy,
// and the pages write what they saw into the document, which Chromium dumps.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/browser.h"
#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

class BrowserTest : public ProxyTest {
 protected:
  void SetUp() override {
    // Chromium asks for outside hosts at start, and the proxy would look them up.
    if (!loopback_only_network())
      GTEST_SKIP() << "a name lookup could leave this machine; run inside tests/in-netns";
    ASSERT_FALSE(chromium_path().empty())
        << "no chromium on PATH (scripts/ensure-packages installs it), nor $CHROMIUM";
  }

  // Writes a rule file into the test folder and gives its path.
  std::string rule_file(const std::string& name, const std::string& lines) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(write_file(path, lines)) << path;
    return path;
  }

  // Loads url in a fresh browser and gives the document it ends with.
  std::string dom_after(const std::string& url, const std::vector<std::string>& flags = {}) {
    const browser_run run = run_browser(port, url, dir, flags);
    EXPECT_FALSE(run.timed_out) << "chromium did not end for " << url;
    EXPECT_EQ(run.status, 0) << "chromium for " << url << ":\n" << messages(run.err);
    last_err_ = run.err;
    return run.dom;
  }

  // Loads url and gives what the page wrote into its result, or a text saying
  // that the page wrote none (with the document and the logs, for the failure).
  std::string findings(const std::string& url, const std::vector<std::string>& flags = {}) {
    const std::string dom = dom_after(url, flags);
    if (const auto result = page_result(dom)) return *result;
    return "(no result) document:\n" + dom + "\nchromium:\n" + messages(last_err_) +
           "\nproxy log:\n" + tail(log());
  }

  static std::string tail(const std::string& text) {
    return text.size() > 3000 ? "..." + text.substr(text.size() - 3000) : text;
  }

  // Chromium's messages without its complaints about the missing D-Bus, which it
  // repeats on every start and which say nothing about the page.
  static std::string messages(const std::string& err) {
    std::istringstream lines(err);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("dbus") == std::string::npos) kept += line + "\n";
    }
    return tail(kept);
  }

 private:
  std::string last_err_;
};

// Two sites serve the same paths with different contents. A page loads their
// scripts and images one after the other, so the browser has an idle proxy
// connection at hand for every next load. Each must come from its own site, and
// each must be a request the proxy read and filtered itself: the proxy reads only
// the first request of a connection, so one that let the browser keep its
// connection would pass the later requests unread (the blocked image would load).
TEST_F(BrowserTest, EveryResourceComesFromItsOwnSiteThroughTheFilters) {
  web_site a("127.0.0.2",
             {{.path = "/value.js",
               .content_type = "text/javascript",
               .body = "window.loaded_value = 'from-a';\n"},
              {.path = "/pic.gif", .content_type = "image/gif", .body = gif_image(3, 2)},
              {.path = "/ad.gif", .content_type = "image/gif", .body = gif_image(9, 9)}});
  web_site b("127.0.0.3",
             {{.path = "/value.js",
               .content_type = "text/javascript",
               .body = "window.loaded_value = 'from-b';\n"},
              {.path = "/pic.gif", .content_type = "image/gif", .body = gif_image(5, 4)}});
  ASSERT_TRUE(a.ready() && b.ready());

  struct step {
    const web_site* site;
    const char* kind;
    const char* path;
    const char* shows;
  };
  const step steps[] = {
      {.site = &a, .kind = "script", .path = "/value.js", .shows = "from-a"},
      {.site = &b, .kind = "script", .path = "/value.js", .shows = "from-b"},
      {.site = &a, .kind = "img", .path = "/pic.gif", .shows = "3x2"},
      {.site = &b, .kind = "img", .path = "/pic.gif", .shows = "5x4"},
      {.site = &a, .kind = "img", .path = "/ad.gif", .shows = "img-error"},
      {.site = &b, .kind = "script", .path = "/value.js", .shows = "from-b"},
      {.site = &a, .kind = "script", .path = "/value.js", .shows = "from-a"},
      {.site = &b, .kind = "img", .path = "/pic.gif", .shows = "5x4"},
      {.site = &a, .kind = "img", .path = "/pic.gif", .shows = "3x2"},
      {.site = &a, .kind = "img", .path = "/ad.gif", .shows = "img-error"},
      {.site = &b, .kind = "script", .path = "/value.js", .shows = "from-b"},
      {.site = &b, .kind = "img", .path = "/pic.gif", .shows = "5x4"},
      {.site = &a, .kind = "script", .path = "/value.js", .shows = "from-a"},
      {.site = &a, .kind = "img", .path = "/pic.gif", .shows = "3x2"},
  };
  std::string list, expected;
  int n = 0;
  for (const step& s : steps) {
    // The query makes every load a request of its own.
    list += std::string("  ['") + s.kind + "', '" + s.site->url(s.path) + "?" +
            std::to_string(++n) + "'],\n";
    expected += (expected.empty() ? "" : " ") + std::string(s.shows);
  }
  a.put({.path = "/two-sites.html",
         .content_type = "text/html",
         .body = test_page("var steps = [\n" + list +
                           "];\n"
                           "(async function () {\n"
                           "  var seen = [];\n"
                           "  for (var s of steps) seen.push(await load(s[0], s[1]));\n"
                           "  report(seen.join(' '));\n"
                           "})();")});
  ASSERT_TRUE(start_proxy({"blockfile " + rule_file("blockfile", "127.0.0.2/ad.gif\n")}));

  EXPECT_EQ(findings(a.url("/two-sites.html")), expected);
  EXPECT_TRUE(a.requests_for("/ad.gif").empty());
  for (web_site* site : {&a, &b}) {
    SCOPED_TRACE(site->authority());
    ASSERT_FALSE(site->requests().empty());
    for (const site_request& request : site->requests()) {
      SCOPED_TRACE(request.line);
      // What the proxy sends: the path alone, on a connection it keeps
      // while the browser keeps its own.
      EXPECT_TRUE(request.line.starts_with("GET /"));
      EXPECT_EQ(header_value(request, "Host").value_or("none"), site->authority());
      EXPECT_EQ(header_value(request, "Connection").value_or("none"), "keep-alive");
    }
  }
}

// Blocked images: mordane-gif answers them with its 1x1 image, mordane with the
// blocked reply, which the browser cannot show as an image.
TEST_F(BrowserTest, BlockedImageGetsTheSubstituteOrFails) {
  web_site a("127.0.0.2",
             {{.path = "/pics/photo.gif", .content_type = "image/gif", .body = gif_image(3, 2)},
              {.path = "/ads/banner.gif", .content_type = "image/gif", .body = gif_image(7, 7)},
              {.path = "/gallery.html",
               .content_type = "text/html",
               .body = test_page("(async function () {\n"
                                 "  var shown = await load('img', '/pics/photo.gif');\n"
                                 "  var blocked = await load('img', '/ads/banner.gif');\n"
                                 "  report('allowed ' + shown + ' blocked ' + blocked);\n"
                                 "})();")}});
  ASSERT_TRUE(a.ready());
  const std::string blockfile = rule_file("blockfile", "127.0.0.2/ads/\n");

  struct program_case {
    const std::string* program;
    const char* shows;
  };
  const program_case cases[] = {
      {.program = &mordane_gif_bin, .shows = "allowed 3x2 blocked 1x1"},
      {.program = &mordane_bin, .shows = "allowed 3x2 blocked img-error"},
  };
  for (const program_case& c : cases) {
    SCOPED_TRACE(*c.program);
    ASSERT_TRUE(start_proxy({"blockfile " + blockfile}, *c.program));
    EXPECT_EQ(findings(a.url("/gallery.html")), c.shows);
  }
  EXPECT_TRUE(a.requests_for("/ads/banner.gif").empty());
  EXPECT_EQ(a.requests_for("/pics/photo.gif").size(), 2u);
}

// A blocked page shows the blocked reply; its link leads, through the proxy that
// answers for a host which resolves nowhere, to the page that names the URL and
// the pattern that blocked it.
TEST_F(BrowserTest, BlockedPageLinksToItsExplanation) {
  web_site a(
      "127.0.0.2",
      {{.path = "/ads/offer.html",
        .content_type = "text/html",
        .body = test_page("report('not blocked');")},
       // The blocked reply comes from the page's own site, so the page may look
       // into it: it finds the link and follows it in the whole window.
       {.path = "/follow.html",
        .content_type = "text/html",
        .body = test_page("var frame = document.createElement('iframe');\n"
                          "frame.onload = function () {\n"
                          "  var link = frame.contentDocument &&\n"
                          "             frame.contentDocument.querySelector('a');\n"
                          "  if (!link) { report('no link in the blocked reply'); return; }\n"
                          "  link.target = '_top';\n"
                          "  link.click();\n"
                          "};\n"
                          "frame.src = '/ads/offer.html';\n"
                          "document.body.appendChild(frame);")}});
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(start_proxy({"blockfile " + rule_file("blockfile", "127.0.0.2/ads\n")}));
  const std::string port_text = std::to_string(a.port());

  const std::string reply = dom_after(a.url("/ads/offer.html"));
  EXPECT_NE(reply.find("<title>Internet Mordane: Request for blocked URL</title>"),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("href=\"http://mordane.invalid/zq-blocked-url?127.0.0.2%3A" + port_text +
                       "+%2Fads%2Foffer.html+127.0.0.2%2Fads\""),
            std::string::npos)
      << reply;
  EXPECT_EQ(page_result(reply), std::nullopt) << "the blocked page itself was shown";

  const std::string explained = dom_after(a.url("/follow.html"));
  EXPECT_NE(
      explained.find("intercepted the request for 127.0.0.2:" + port_text + "/ads/offer.html"),
      std::string::npos)
      << explained << "\nproxy log:\n"
      << log();
  EXPECT_NE(explained.find("because the URL matches the following pattern in the blockfile: "
                           "127.0.0.2/ads"),
            std::string::npos)
      << explained;
  EXPECT_TRUE(a.requests_for("/ads/offer.html").empty());
}

// A site's script cannot read the proxy's status page as a document of its
// own site: there the path goes to the site like any other. The browser
// still gets the page at http://mordane.invalid/show-proxy-args.
TEST_F(BrowserTest, StatusPageIsNotReadableFromAnotherSite) {
  web_site a("127.0.0.2",
             {{.path = "/snoop.html",
               .content_type = "text/html",
               .body = test_page("fetch('/show-proxy-args').then(function (r) {\n"
                                 "  return r.text().then(function (t) {\n"
                                 "    report(r.status + ' ' + (t.indexOf('Proxy Status') >= 0 ?\n"
                                 "                              'status page' : 'no status page'));\n"
                                 "  });\n"
                                 "}, function (e) { report('fetch failed'); });")}});
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(start_proxy({"from me@example.invalid"}));
  EXPECT_EQ(findings(a.url("/snoop.html")), "404 no status page");
  EXPECT_EQ(a.requests_for("/show-proxy-args").size(), 1u);

  const std::string page = dom_after("http://mordane.invalid/show-proxy-args");
  EXPECT_NE(page.find("Proxy Status"), std::string::npos) << page;
  EXPECT_NE(page.find("me@example.invalid"), std::string::npos) << page;
}

// With a trustfile, a site it does not name is refused, except when the browser
// comes from a trusted referrer's link; the proxy then adds the site to the file,
// and a later visit without a referrer loads too.
TEST_F(BrowserTest, UntrustedSiteLoadsFromTrustedReferrerAndStaysTrusted) {
  web_site b("127.0.0.3", {{.path = "/welcome.html",
                            .content_type = "text/html",
                            .body = test_page("report('welcome from b');")}});
  ASSERT_TRUE(b.ready());
  web_site a("127.0.0.2",
             {{.path = "/links.html",
               .content_type = "text/html",
               .body = test_page("document.getElementById('go').click();",
                                 "<a id=go href=\"" + b.url("/welcome.html") + "\">on to b</a>")}});
  ASSERT_TRUE(a.ready());
  const std::string trustfile = rule_file("trustfile", "+127.0.0.2\n");
  ASSERT_TRUE(start_proxy({"trustfile " + trustfile}));

  const std::string refused = dom_after(b.url("/welcome.html"));
  EXPECT_NE(refused.find("<title>Internet Mordane: Request for untrusted URL</title>"),
            std::string::npos)
      << refused;
  EXPECT_TRUE(b.requests_for("/welcome.html").empty());

  EXPECT_EQ(findings(a.url("/links.html")), "welcome from b");
  EXPECT_EQ(read_file(trustfile), "+127.0.0.2\n~" + b.authority() + "\n");

  EXPECT_EQ(findings(b.url("/welcome.html")), "welcome from b");
  EXPECT_EQ(b.requests_for("/welcome.html").size(), 2u);
}

// A site whose cookiefile line refuses cookies never gets one into the browser;
// an allowed site's cookie stays and is sent back on its next request.
TEST_F(BrowserTest, CookiesStayOnlyWhereTheCookiefileAllows) {
  ASSERT_TRUE(start_proxy({"cookiefile " + rule_file("cookiefile", "~127.0.0.4\n127.0.0.5\n")}));
  struct site_case {
    const char* address;
    const char* shows;
    const char* sent_back;  // the Cookie line of the next request, or "none"
  };
  const site_case cases[] = {
      {.address = "127.0.0.4", .shows = "cookie []", .sent_back = "none"},
      {.address = "127.0.0.5", .shows = "cookie [flavour=oat]", .sent_back = "flavour=oat"},
  };
  for (const site_case& c : cases) {
    SCOPED_TRACE(c.address);
    web_site site(c.address,
                  {{.path = "/cookie.html",
                    .content_type = "text/html",
                    .body = test_page("(async function () {\n"
                                      "  await load('img', '/pixel.gif');\n"
                                      "  report('cookie [' + document.cookie + ']');\n"
                                      "})();"),
                    .extra_headers = {"Set-Cookie: flavour=oat; Path=/"}},
                   {.path = "/pixel.gif", .content_type = "image/gif", .body = gif_image(1, 1)}});
    ASSERT_TRUE(site.ready());
    EXPECT_EQ(findings(site.url("/cookie.html")), c.shows);
    const std::vector<site_request> next = site.requests_for("/pixel.gif");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(header_value(next[0], "Cookie").value_or("none"), c.sent_back);
  }
}

// An https page reaches the browser through the proxy's CONNECT tunnel.
TEST_F(BrowserTest, HttpsPageLoadsThroughTheTunnel) {
  tls_origin tls(dir);
  ASSERT_TRUE(tls.ready()) << tls.problem();
  ASSERT_TRUE(start_proxy({"debug 1"}));
  const std::string authority = "127.0.0.1:" + std::to_string(tls.port());

  const std::string dom = dom_after("https://" + authority + "/", {"--ignore-certificate-errors"});
  EXPECT_NE(dom.find("s_server -accept " + authority), std::string::npos) << dom;
  EXPECT_NE(dom.find("Ciphers supported in s_server binary"), std::string::npos) << dom;
  EXPECT_TRUE(wait_for_log(": GPC\t" + authority + "\n")) << log();
}

}  // namespace
}  // namespace mordane::e2e
