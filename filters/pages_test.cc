// filters/pages_test.cc: the built-in pages: which requests they answer, and
// the status, manual, blocked and untrusted pages they answer with.
#include "filters/pages.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/encode.h"
#include "http/parsers.h"
#include "rules/loaders.h"
#include "rules/status.h"
#include "tests/support/rules_support.h"

namespace mordane {
namespace {

using support::get;
using support::request;
using support::rules_from;

// Directives in the shape of the configuration reader's table, one of each
// kind of value the manual page shows: a file name, a list, a number, and a
// directive without a value.
std::string shown_lines(const text_list& list) {
  // Joins the items with line feeds, the first without one before it, and leaves out items that
  // hold no value. A list with nothing to show gives "none". Two headers give "X-One: 1\nX-Two:
  // 2", which the manual page test expects with "<br>" in place of the line feed.
  std::string shown;
  for (const std::optional<std::string>& item : list.items)
    if (item) shown += (shown.empty() ? "" : "\n") + *item;
  return shown.empty() ? "none" : shown;
}
// Stands in the apply column of each row and reports no error for any value. The manual page test
// doesn't set values through it but writes to settings directly.
directive_error taken(std::string_view) { return std::nullopt; }
// The row with a null name ends the table, and the loop in the manual page test stops there. The
// "&" in the meaning of debug makes that test depend on the meanings being escaped, and
// hide-console leaves shown unset to cover a directive without a value.
const directive_row manual_directives[] = {
    {.name = "trustfile", .apply = taken,
     .meaning = "The trustfile: only the sites it trusts are let through.",
     .shown = [] { return settings.trustfile_name.value_or("none"); }},
    {.name = "add-header", .apply = taken,
     .meaning = "A header line added to every request. May repeat.",
     .shown = [] { return shown_lines(settings.added_headers); }},
    {.name = "debug", .apply = taken,
     .meaning = "What the log shows besides failures: 1 requests, 2 connections & more.",
     .shown = [] { return std::to_string(settings.debug_flags); }},
    {.name = "hide-console", .apply = taken, .meaning = "Accepted and ignored."},
    {.name = nullptr, .apply = nullptr},
};

// ---- built-in pages ----------------------------------------------------------------

class InterceptPage : public ::testing::Test {
 protected:
  // proxy_args and settings are globals that outlive a test, so both are saved before anything is
  // changed. The two marker texts let a test recognise the status page by how it begins and ends.
  void SetUp() override {
    saved_args_ = proxy_args;
    saved_links_ = settings.trust_info_links;
    proxy_args.head = "status-head\n";
    proxy_args.tail = "status-tail\n";
  }
  // Puts back just what SetUp saved. Of settings that is the list of links alone, so a test that
  // changes another setting has to save and restore it itself.
  void TearDown() override {
    proxy_args = saved_args_;
    settings.trust_info_links = saved_links_;
  }
  // Keeps the parsed request in req_ rather than in a local, because a page may cut the path while
  // answering and the tests look at req_.path afterwards. Each call replaces the request of the
  // call before.
  std::optional<std::string> intercept(const std::string& url) {
    req_ = get(url);
    return find_intercept_page(req_, conn_);
  }
  proxy_args_texts saved_args_;
  text_list saved_links_;
  request_info req_;
  // Fresh for each test, since the framework builds a new fixture object every time; trust rules
  // put here by one test don't reach the next.
  conn_state conn_;
};

// The three names share their first 14 characters, "show-proxy-arg", and that is enough to match.
// The 13 characters of "show-proxy-ar" are refused in OtherPathsGoOn, so the two tests together
// fix the compared length. The second URL also has a directory before the name and a host in
// capitals.
TEST_F(InterceptPage, StatusPageByLastSegment) {
  const char* served[] = {
      "http://mordane.invalid/show-proxy-args",
      "http://MORDANE.invalid/x/show-proxy-argument",
      "http://mordane.invalid/show-proxy-arg",
  };
  for (const char* url : served) {
    SCOPED_TRACE(url);
    const auto page = intercept(url);
    // Ends the test when there is no page, so that the lines below never dereference an empty
    // optional.
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->starts_with("status-head\n"));
    EXPECT_TRUE(page->ends_with("status-tail\n"));
  }
}

// Only the proxy's own host gets its pages: on any other host a script of
// that site could read them as its own documents.
TEST_F(InterceptPage, OnlyOnTheProxysOwnHost) {
  // The whole of settings is copied because the listen address is changed below and TearDown
  // doesn't restore it. The loop uses EXPECT checks, which don't leave the test early, so the
  // restoring line at the end is reached even after a failed case.
  const auto saved = settings;
  struct host_case {
    std::optional<std::string> listen_host;  // nullopt: every interface
    int listen_port;
    const char* authority;
    bool answered;
  };
  const host_case cases[] = {
      {"127.0.0.1", 8000, "mordane.invalid", true},
      {"127.0.0.1", 8000, "Mordane.INVALID", true},
      {"127.0.0.1", 8000, "mordane.invalid.", true},
      {"127.0.0.1", 8000, "mordane.invalid:8080", true},
      {"127.0.0.1", 8000, "127.0.0.1:8000", true},
      {"127.0.0.1", 8000, "2130706433:8000", true},
      {"127.0.0.1", 8000, "127.0.0.1", false},  // port 80
      {"127.0.0.1", 8000, "127.0.0.1:8001", false},
      {"127.0.0.1", 8000, "127.0.0.2:8000", false},
      {"127.0.0.1", 8000, "localhost:8000", false},
      {"127.0.0.1", 8000, "any.host.example", false},
      {"127.0.0.1", 8000, "mordane.invalid.example", false},
      {"127.0.0.1", 8000, "www.mordane.invalid", false},
      {"127.0.0.1", 8000, "invalid", false},
      {"localhost", 3128, "LocalHost:3128", true},
      {"localhost", 3128, "127.0.0.1:3128", false},
      {std::nullopt, 8000, "localhost:8000", true},
      {std::nullopt, 8000, "127.0.0.5:8000", true},
      {std::nullopt, 8000, "192.0.2.1:8000", false},
      {std::nullopt, 8000, "127.0.0.1:80", false},
  };
  for (const host_case& c : cases) {
    SCOPED_TRACE(std::string(c.authority) + " listening on " + c.listen_host.value_or("*") + ":" +
                 std::to_string(c.listen_port));
    settings.listen_host = c.listen_host;
    settings.listen_port = c.listen_port;
    const std::string host = std::string("http://") + c.authority;
    // The host check and the pages are tested side by side: the status, blocked and untrusted
    // pages must be answered exactly when the host is the proxy's own. The "a+b+c" queries give
    // the two explanation pages the three fields they read.
    EXPECT_EQ(names_the_proxy(get(host + "/")), c.answered);
    EXPECT_EQ(intercept(host + "/show-proxy-args").has_value(), c.answered);
    EXPECT_EQ(intercept(host + "/zq-blocked-url?a+b+c").has_value(), c.answered);
    EXPECT_EQ(intercept(host + "/zq-untrusted-url?a+b+c").has_value(), c.answered);
  }
  settings = saved;
}

// The documentation the status page links to: each directive of the table
// start-up names for the pages, with its meaning and the value in force.
TEST_F(InterceptPage, ManualListsEveryDirectiveWithItsValue) {
  const auto saved = settings;
  // The angle brackets are there to show that a value is escaped before it goes into the page.
  settings.trustfile_name = "/etc/mordane/trust<file>";
  text_list_append(settings.added_headers, "X-One: 1");
  text_list_append(settings.added_headers, "X-Two: 2");
  settings.debug_flags = 5;
  // The page takes its directives from this global pointer, so it is swapped for the test's table
  // around the one call. The pointer and settings are both put back before the first ASSERT, which
  // would otherwise return from the test and leave them changed for later ones.
  const directive_row* const named = std::exchange(configuration_directives, manual_directives);
  const auto page = intercept("http://mordane.invalid/ht/en/zqw2man.html");
  configuration_directives = named;
  settings = saved;
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->starts_with("HTTP/1.0 200 OK\nServer: ZQ/2.0.1\nContent-type: text/html\n\n"))
      << *page;
  for (const directive_row* row = manual_directives; row->name != nullptr; ++row) {
    SCOPED_TRACE(row->name);
    // Checked first because the next check builds its expected text from the meaning, which must
    // not be null there.
    ASSERT_NE(row->meaning, nullptr) << "a directive without its meaning";
    // The meaning is compared in its escaped form: "2 connections & more" has to appear as "2
    // connections &amp; more".
    EXPECT_NE(page->find(std::string("<a name=\"") + row->name + "\"><strong>" + row->name +
                         "</strong></a></dt>\n<dd>" + html_escape(row->meaning)),
              std::string::npos);
  }
  EXPECT_NE(page->find("In force: <code>/etc/mordane/trust&lt;file&gt;</code>"), std::string::npos);
  // The two headers joined by shown_lines, each on a line of its own in the page.
  EXPECT_NE(page->find("In force: <code>X-One: 1<br>X-Two: 2</code>"), std::string::npos);
  EXPECT_NE(page->find("In force: <code>5</code>"), std::string::npos);
  EXPECT_NE(page->find("<code>man mordane</code>"), std::string::npos);
  for (const char* url : {"http://mordane.invalid/ht/en/zqw2faq.html",
                          "http://mordane.invalid/ht/en/zqw2copy.html"}) {
    SCOPED_TRACE(url);
    const auto other = intercept(url);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->starts_with("HTTP/1.0 200 OK\n"));
    EXPECT_NE(other->find("<code>man mordane</code>"), std::string::npos);
  }
  // The documentation paths are ordinary paths on any other host, so a site with the same path
  // keeps its own document.
  EXPECT_FALSE(intercept("http://example.com/ht/en/zqw2man.html"));
}

TEST_F(InterceptPage, OtherPathsGoOn) {
  const char* passed[] = {
      "http://mordane.invalid/show-proxy-args/",          // empty last segment
      "http://mordane.invalid/Show-proxy-args",           // names compare case-sensitively
      "http://mordane.invalid/show-proxy-ar",             // shorter than the compared length
      "http://mordane.invalid/zq-blocked-ur",
      "http://mordane.invalid/zq-blocked-url?a/b+c+d",    // the last "/" is in the query
      "http://mordane.invalid/x/",                        // empty, and not the root
  };
  for (const char* url : passed) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(intercept(url));
    // A request that gets no page must keep its path whole, query included. Comparing with a
    // freshly parsed request shows that the search itself cut nothing, even for the blocked-url
    // name with a "/" in its query.
    EXPECT_EQ(req_.path, get(url).path);
  }
  // Built by hand because intercept takes a URL, while CONNECT names just a host and port.
  request_info tunnel = request("CONNECT h.example:443 HTTP/1.0");
  EXPECT_FALSE(find_intercept_page(tunnel, conn_));
}

// The second URL shows that a query after the root doesn't matter. "/x/" in OtherPathsGoOn also
// ends in an empty segment but isn't the root, so it gets no index.
TEST_F(InterceptPage, TheRootIsTheIndexOfThePages) {
  for (const char* url : {"http://mordane.invalid/", "http://mordane.invalid/?anything"}) {
    SCOPED_TRACE(url);
    const auto page = intercept(url);
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<title>Internet Mordane: Built-in pages</title>"), std::string::npos);
    EXPECT_NE(page->find("<a href=\"http://mordane.invalid/show-proxy-args\">"), std::string::npos);
  }
  // Another host's root is that host's.
  EXPECT_FALSE(intercept("http://h.example/"));
}

// Both names begin with the 14 characters "zq-untrusted-u" and differ after them. The query
// "x+%2F+y" is read as host "x", path "/" and referrer "y", so the page speaks of "x/".
TEST_F(InterceptPage, UntrustedPageByItsFirstFourteenCharacters) {
  for (const char* url : {"http://mordane.invalid/a/zq-untrusted-url?x+%2F+y",
                          "http://mordane.invalid/zq-untrusted-upside?x+%2F+y"}) {
    SCOPED_TRACE(url);
    const auto page = intercept(url);
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("intercepted the request for x/\n"), std::string::npos);
    EXPECT_NE(page->find("The referrer in this request was <strong>y</strong><br>\n"), std::string::npos);
  }
}

TEST_F(InterceptPage, BlockedPageReadsTheLinkAndCutsThePath) {
  const auto page = intercept("http://mordane.invalid/zq-blocked-url?www.example.com+%2Fads%2Fx.gif+example.com%2Fads");
  ASSERT_TRUE(page);
  const std::string expected =
      "HTTP/1.0 200 OK\r\n"
      "Pragma: no-cache\n"
      "Last-Modified: Thu Jul 31, 1997 07:42:22 pm GMT\n"
      "Expires:       Thu Jul 31, 1997 07:42:22 pm GMT\n"
      "Content-Type: text/html\n"
      "\n"
      "<html>\n"
      "<head>\n"
      "<title>Internet Mordane: Request for blocked URL</title>\n"
      "</head>\n"
      "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
      "<center><h1><strong>Internet M<small>ORD<i><font color=\"red\">ANE</font></i></small>"
      "</strong></h1></center>The <strong>Internet M<small>ORD<i><font color=\"red\">ANE</font>"
      "</i></small></strong> Proxy <A href=\"http://mordane.invalid\">(http://mordane.invalid) "
      "</A>intercepted the request for www.example.com/ads/x.gif\n"
      "because the URL matches the following pattern in the blockfile: example.com/ads\n"
      "</body>\n"
      "</html>\n";
  EXPECT_EQ(*page, expected);
  // Reading the link leaves the path without its query.
  EXPECT_EQ(*req_.path, "/zq-blocked-url");
}

TEST_F(InterceptPage, BlockedPageValuesFromTheLink) {
  struct row {
    const char* url;
    const char* request_for;
    const char* pattern;
    const char* cut_path;
  };
  // No query, four fields or ten all give the undefined texts, as the page wants exactly three. An
  // empty field still counts: "a++c" is host "a", an empty path and pattern "c". Fields are
  // decoded and then escaped for the page, so "%3Cb%3E" becomes "&lt;b&gt;". In "+h?%2F+p" the
  // path is cut at the "+", and the later "?" separates fields as a "+" does. "%zz" is no valid
  // escape and stays as written.
  const row rows[] = {
      {"http://mordane.invalid/zq-blocked-url", "undefined_host/undefined_path", "undefined_pattern",
       "/zq-blocked-url"},
      {"http://mordane.invalid/zq-blocked-url?a+b+c+d", "undefined_host/undefined_path",
       "undefined_pattern", "/zq-blocked-url"},
      {"http://mordane.invalid/zq-blocked-url?a+b+c+d+e+f+g+h+i+j", "undefined_host/undefined_path",
       "undefined_pattern", "/zq-blocked-url"},
      {"http://mordane.invalid/zq-blocked-url?a++c", "a", "c", "/zq-blocked-url"},
      {"http://mordane.invalid/zq-blocked-url?%3Cb%3E+%2F%22+%26", "&lt;b&gt;/&quot;", "&amp;",
       "/zq-blocked-url"},
      {"http://mordane.invalid/zq-blocked-url+h?%2F+p", "h/", "p", "/zq-blocked-url"},
      {"http://mordane.invalid/zq-blocked-url?h+%zz+p", "h%zz", "p", "/zq-blocked-url"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    const auto page = intercept(r.url);
    ASSERT_TRUE(page);
    // The line feed after the value pins its end, so that "a" can't be satisfied by a longer text
    // beginning with it.
    EXPECT_NE(page->find(std::string("intercepted the request for ") + r.request_for + "\n"),
              std::string::npos);
    EXPECT_NE(page->find(std::string("in the blockfile: ") + r.pattern + "\n"), std::string::npos);
    EXPECT_EQ(*req_.path, r.cut_path);
  }
}

TEST_F(InterceptPage, UntrustedPageListsReferrersAndLinks) {
  // The page is expected to list the two sites marked "+", in their order here and without the
  // mark, and to leave out the "~" one.
  conn_.trust_rules = rules_from(add_trust_line, {"+trusted.example", "~other.example", "+b.example/x"});
  text_list_append(settings.trust_info_links, "http://doc.example/a.html");
  text_list_append(settings.trust_info_links, "http://doc.example/b.html");
  // The fields decode to "new.example", "/<" and "Referer:/q". The "<" must come out as "&lt;" in
  // the page, and the referrer is shown with its "Referer:" still in front.
  const auto page = intercept("http://mordane.invalid/zq-untrusted-url?new.example+%2F%3C+Referer%3A%2Fq");
  ASSERT_TRUE(page);
  const std::string expected =
      "HTTP/1.0 200 OK\r\n"
      "Pragma: no-cache\n"
      "Last-Modified: Thu Jul 31, 1997 07:42:22 pm GMT\n"
      "Expires:       Thu Jul 31, 1997 07:42:22 pm GMT\n"
      "Content-Type: text/html\n"
      "\n"
      "<html>\n"
      "<head>\n"
      "<title>Internet Mordane: Request for untrusted URL</title>\n"
      "</head>\n"
      "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
      "<center><h1><strong>Internet M<small>ORD<i><font color=\"red\">ANE</font></i></small>"
      "</strong></h1></center>The <strong>Internet M<small>ORD<i><font color=\"red\">ANE</font>"
      "</i></small></strong> Proxy <A href=\"http://mordane.invalid\">(http://mordane.invalid) "
      "</A>intercepted the request for new.example/&lt;\n"
      "because the URL is not trusted.\n"
      "<br><br>\n"
      "The referrer in this request was <strong>Referer:/q</strong><br>\n"
      "<h3>The following referrers are trusted</h3>\n"
      "trusted.example<br>\n"
      "b.example/x<br>\n"
      "<p>You can learn more about what this means and what you may be able to do about it by "
      "reading the following documents:<br>\n"
      "<ol>\n"
      "<li> <a href=http://doc.example/a.html>http://doc.example/a.html</a><br>\n"
      "<li> <a href=http://doc.example/b.html>http://doc.example/b.html</a><br>\n"
      "</ol>\n"
      "</body>\n"
      "</html>\n";
  EXPECT_EQ(*page, expected);
  EXPECT_EQ(*req_.path, "/zq-untrusted-url");
}

TEST_F(InterceptPage, UntrustedPageDefaultsWithoutTrustfileOrLinks) {
  // The untrusted reply's own link carries "Referer: ...": its space becomes
  // "+", so the link has more than four fields and the defaults are shown.
  const auto page = intercept("http://mordane.invalid/zq-untrusted-url?a+%2F+Referer%3A+http%3A%2F%2Fx%2F");
  ASSERT_TRUE(page);
  // Host and path fall back together: the link's "a" and "/" could be read by themselves but
  // aren't used.
  EXPECT_NE(page->find("intercepted the request for undefined_host/undefined_path\n"), std::string::npos);
  // The closing tags follow the heading directly, which shows that without trust rules no referrer
  // is listed, and without links the list of documents is left out along with its introduction.
  EXPECT_TRUE(page->ends_with(
      "The referrer in this request was <strong>undefined</strong><br>\n"
      "<h3>The following referrers are trusted</h3>\n"
      "</body>\n"
      "</html>\n"));
  EXPECT_EQ(page->find("You can learn more"), std::string::npos);
}

}  // namespace
}  // namespace mordane
