// filters/explain_test.cc: the explanation of a URL over the example rule files
// and small fixtures: each decision names the line that made it (checked
// against what the serving functions do with the same request), defaults,
// exceptions, trusted referrers, tunnels, and the built-in page.
#include "filters/explain.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "filters/filters.h"
#include "filters/pages.h"
#include "http/parsers.h"
#include "rules/loaders.h"
#include "tests/support/support.h"

namespace mordane {
namespace {

// Checks explain_request by comparing its whole output, line ends added, with expected text. A
// test names rule files in the global settings, has load() read them into conn_, then passes cases
// to check(), which fills in each placeholder from the files on disk. That order matters, because
// the decisions use the versions held by conn_ while the file names shown come from settings.
// Several tests also put the same request through the serving functions, so that an explanation
// cannot drift from what is served. The settings and the active variant are shared by the whole
// process, so the fixture restores them around each test.
const std::string examples = std::string(MORDANE_SOURCE_DIR) + "/examples/";

using support::read_file;

// Element i is line i + 1 of the file. Comments and blank lines keep their places, because rule
// numbers count them, and a newline at the end of the file adds no empty last element.
std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The explanation's lines carry no line ends, so one is added after each, the last included.
// Expected texts therefore end in "\n" too, and a missing or surplus line shows up as a
// difference.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Rule files in a temporary folder, or the examples, loaded by the loaders
// as start-up loads them; expected lines are written with "{FILE|START}",
// which stands for "NAME:N  TEXT" of the one line of FILE that begins with
// START, so that the tests do not depend on where the examples put a line.
class Explain : public testing::Test {
 protected:
  // The settings, the loaders and the variant outlive a test, so they are put back to a known
  // state before any file is named. A fatal failure here, such as an empty folder path, makes
  // GoogleTest skip the test's body.
  void SetUp() override {
    settings = proxy_settings{};
    reset_loaders();
    active_variant = plain_build;
    dir_ = folder_.path();
    ASSERT_FALSE(dir_.empty());
  }
  // Resets the shared state again for tests that do not use this fixture. It runs before the
  // members are destroyed, so settings no longer names files in folder_ by the time the folder is
  // removed.
  void TearDown() override {
    settings = proxy_settings{};
    reset_loaders();
    active_variant = plain_build;
  }

  // Returns the full path, ready to be put in settings. The unnamed stream is destroyed at the end
  // of its statement, which flushes and closes the file, so a loader called afterwards reads the
  // complete text. Binary mode keeps the line ends as written.
  std::string fixture(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Only sets names; load() must follow. The trustfile, inspectfile and blocklists stay unset,
  // which is why the example cases expect "trusted (no trustfile)" and no "inspect" line.
  void use_examples() {
    settings.blockfile_name = examples + "blockfile";
    settings.cookiefile_name = examples + "cookiefile";
    settings.forwardfile_name = examples + "forwardfile";
  }
  // Call it after the names are set. Each loader has to return 0 for a file that is not configured
  // as well, since most tests name only some of them. The inspectfile is not loaded here; the test
  // that needs it calls its loader itself. A failed ASSERT leaves this function only, not the test
  // that called it.
  void load() {
    ASSERT_EQ(blockfile_loader(&conn_), 0);
    ASSERT_EQ(cookiefile_loader(&conn_), 0);
    ASSERT_EQ(trustfile_loader(&conn_), 0);
    ASSERT_EQ(forwardfile_loader(&conn_), 0);
    ASSERT_EQ(blocklist_loader(&conn_), 0);
  }

  // The expected text with every "{FILE|START}" replaced.
  std::string expand(std::string text) {
    // Each turn replaces the first "{" left in the text and then searches from the start again. A
    // rule line or path put in must therefore hold no "{", or it would be taken for another
    // placeholder.
    for (std::size_t open; (open = text.find('{')) != std::string::npos;) {
      const std::size_t bar = text.find('|', open);
      const std::size_t close = text.find('}', bar);
      // In "route    {forwardfile|. }  -> direct", open is 9, bar is 21 and close is 24. The kind
      // is the 11 characters from 10, "forwardfile", and the start is the 2 characters from 22, a
      // dot and a space. The start may not contain "}", which would end it early.
      const std::string kind = text.substr(open + 1, bar - open - 1);
      const std::string start = text.substr(bar + 1, close - bar - 1);
      // The fixed words read the setting as it is now, so the name must still be the one that was
      // loaded. When this leaves no name, the loop below takes the first blocklist whose path ends
      // in "/" and the word: "hosts" finds ".../hosts" but not ".../myhosts".
      std::optional<std::string> name = kind == "blockfile"     ? settings.blockfile_name
                                        : kind == "cookiefile"  ? settings.cookiefile_name
                                        : kind == "trustfile"   ? settings.trustfile_name
                                        : kind == "forwardfile" ? settings.forwardfile_name
                                        : kind == "inspectfile" ? settings.inspectfile_name
                                                                : std::nullopt;
      // Any other word names a blocklist by the end of its path.
      for (const std::optional<std::string>& list : settings.blocklist_names.items)
        if (!name && list && list->ends_with("/" + kind)) name = list;
      // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that
      // returns void, and this one returns the text.
      EXPECT_TRUE(name.has_value()) << kind;
      const std::vector<std::string> lines = file_lines(name.value_or(""));
      std::string named;
      int found = 0;
      // Runs through the whole file instead of stopping at a match, so that found can show a start
      // that fits several lines.
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(start, 0) == 0) {
          // Built as by_line writes it: name, colon, number counted from 1, two spaces, then the
          // raw line with its tabs and trailing comment. The third line of ads.txt has i = 2 and
          // becomes "...ads.txt:3  @@||ok.cdn.example^".
          named = *name + ":" + std::to_string(i + 1) + "  " + lines[i];
          ++found;
        }
      // A start must be long enough to single out its line. In the forwardfile of the route test,
      // "example.org " needs its trailing space to leave out "example.org:8443".
      EXPECT_EQ(found, 1) << "lines of " << kind << " beginning with " << start;
      // Replaces the braces as well as what they enclose. With no match, named is empty and the
      // placeholder simply disappears, so the loop still comes to an end after a failure.
      text.replace(open, close - open + 1, named);
    }
    return text;
  }

  // The referrer travels as an argument and not through conn_.referrer_line, because
  // explain_request takes only the rule versions from the connection it is given. Calls therefore
  // do not influence one another through conn_.
  std::string explain(const std::string& url, std::optional<std::string> referrer = std::nullopt) {
    return joined(explain_request(explained_request_line(url), referrer, conn_));
  }

  // One request and its expected explanation. The lines may hold placeholders, which are expanded
  // when the case is checked and not when the table is built.
  struct example {
    const char* url;
    std::optional<std::string> referrer;
    const char* lines;
  };
  // Expands with the current settings, so a test that changes a file name must do so between calls
  // and not within one table. A mismatch does not stop the loop; the trace tells which URL and
  // referrer it belongs to.
  void check(const std::vector<example>& cases) {
    for (const example& c : cases) {
      SCOPED_TRACE(std::string(c.url) + " referred by " + c.referrer.value_or("nothing"));
      EXPECT_EQ(explain(c.url, c.referrer), expand(c.lines));
    }
  }

  support::temp_dir folder_;  // removed with the fixture, after TearDown
  std::string dir_;
  // Holds the rule versions that load() read. GoogleTest builds a new fixture object for each
  // test, so versions do not carry over, but within a test they stay until a loader replaces them
  // or the test resets them.
  conn_state conn_;
};

// Needs no fixture: the result depends on the argument alone.
TEST(ExplainedRequestLine, ReadsTheUrlAsABrowserSendsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://www.example.com/a?b=1", "GET http://www.example.com/a?b=1 HTTP/1.0"},
      {"http://www.example.com", "GET http://www.example.com/ HTTP/1.0"},
      {"https://www.example.com:8443", "GET https://www.example.com:8443/ HTTP/1.0"},
      {"www.example.com/x", "GET http://www.example.com/x HTTP/1.0"},
      {"www.example.com", "GET http://www.example.com/ HTTP/1.0"},
      {"ftp://www.example.com", "GET ftp://www.example.com/ HTTP/1.0"},
      {"www.example.com:443", "CONNECT www.example.com:443 HTTP/1.0"},
      // An IPv6 address's colons are no port.
      {"[::1]:443", "CONNECT [::1]:443 HTTP/1.0"},
      {"[2001:db8::1]", "GET http://[2001:db8::1]/ HTTP/1.0"},
  };
  for (const auto& [url, line] : cases) EXPECT_EQ(explained_request_line(url), line) << url;
}

// Covers the outcomes that the example files can give, one request at a time. A blocked request
// leaves trust "not reached" because explain_request returns there, and a refusal is 202 for a GET
// but 403 for a CONNECT.
TEST_F(Explain, ExampleFilesNameTheLineThatDecides) {
  use_examples();
  load();
  // In the cookiefile a bare pattern allows both directions, "~" neither, ">" sending only and "<"
  // accepting only; no matching line means neither. Hosts match with their subdomains, and paths
  // match from their start without regard to case, so "/BANNERS/top.gif" falls under
  // "example.com/banners/". The ftp request is refused by the parser, so no decision is reached.
  check({
      {"http://ads.example.com/x", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  {cookiefile|example.com}  -> sent, accepted\n"
       "block    {blockfile|ads.example.com}  -> blocked\n"
       "trust    not reached\n"
       "answer   the blocked reply (202)\n"},
      // The exception comes after the broader line, so it decides.
      {"http://ads.example.com/public/a.html", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  {cookiefile|example.com}  -> sent, accepted\n"
       "block    {blockfile|~ads.example.com/public/}  -> not blocked (exception)\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   passed to the server directly\n"},
      {"http://www.example.com/BANNERS/top.gif", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  {cookiefile|example.com}  -> sent, accepted\n"
       "block    {blockfile|example.com/banners/}  -> blocked\n"
       "trust    not reached\n"
       "answer   the blocked reply (202)\n"},
      {"http://tracker.example.com/", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  {cookiefile|~tracker.example.com}  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   passed to the server directly\n"},
      {"http://shop.example.net/", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  {cookiefile|>shop.example.net}  -> sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   passed to the server directly\n"},
      {"http://news.example.org/", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  {cookiefile|<news.example.org}  -> not sent, accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   passed to the server directly\n"},
      {"http://adserver.example.net/", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    {blockfile|ad*.example.net}  -> blocked\n"
       "trust    not reached\n"
       "answer   the blocked reply (202)\n"},
      {"http://www.example.org/ad12.GIF", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    {blockfile|www.example.org/ad}  -> blocked\n"
       "trust    not reached\n"
       "answer   the blocked reply (202)\n"},
      // Port 80 is not the line's port.
      {"http://tracker.example.org/", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   passed to the server directly\n"},
      // Tunnels: a host and a port; a line with a path never matches them.
      {"tracker.example.org:8080", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    {blockfile|tracker.example.org:8080}  -> blocked\n"
       "trust    not reached\n"
       "answer   the blocked reply (403)\n"},
      {"ads.example.com:443", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  {cookiefile|example.com}  -> sent, accepted\n"
       "block    {blockfile|ads.example.com}  -> blocked\n"
       "trust    not reached\n"
       "answer   the blocked reply (403)\n"},
      {"www.example.com:443", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  {cookiefile|example.com}  -> sent, accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   passed to the server directly\n"},
      // A built-in page is answered before the block decision, on the
      // proxy's own host only; elsewhere its path is an ordinary request.
      {"http://mordane.invalid/show-proxy-args", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    not reached\n"
       "trust    not reached\n"
       "answer   the built-in page show-proxy-args\n"},
      {"http://ads.example.com/show-proxy-args", std::nullopt,
       "route    {forwardfile|. }  -> direct\n"
       "cookies  {cookiefile|example.com}  -> sent, accepted\n"
       "block    {blockfile|ads.example.com}  -> blocked\n"
       "trust    not reached\n"
       "answer   the blocked reply (202)\n"},
      {"ftp://ads.example.com/x", std::nullopt,
       "route    not reached\n"
       "cookies  not reached\n"
       "block    not reached\n"
       "trust    not reached\n"
       "answer   the invalid-request reply (400)\n"},
  });
}

// What explain names is what the serving functions decide: the blocked reply
// carries the pattern of the line named, the cookie rule and the route are
// the ones named.
TEST_F(Explain, NamedLinesAreTheOnesTheServingFunctionsUse) {
  use_examples();
  load();
  // Chosen to reach a blocking line, an exception, the default and a tunnel, so that both branches
  // of the block and cookie checks below are taken.
  const char* const urls[] = {"http://ads.example.com/x",        "http://ads.example.com/public/",
                              "http://www.example.com/banners/", "http://tracker.example.com/",
                              "http://www.example.org/ad1.gif",  "ads.example.com:443",
                              "http://nothing.example/"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    request_info req;
    parse_request_line(explained_request_line(url), req);
    ASSERT_TRUE(req.full_line);
    const std::vector<std::string> lines =
        explain_request(explained_request_line(url), std::nullopt, conn_);
    ASSERT_EQ(lines.size(), 5u);
    // Read from disk again, so the number and text are checked against the file itself and not
    // against the loader's copy.
    const std::vector<std::string> block_file = file_lines(*settings.blockfile_name);
    const block_decision block = decide_block(req, conn_);
    const std::optional<std::string> reply = check_block_rules(req, conn_);
    // The decision that the explanation reports and the reply that is served must agree, whichever
    // way the request goes.
    EXPECT_EQ(reply.has_value(), block.blocked());
    // An exception also sets the rule while blocked() is false, so the line it names is checked in
    // the same way as a blocking one.
    if (block.rule) {
      const std::string named =
          *settings.blockfile_name + ":" + std::to_string(block.rule->line) + "  ";
      EXPECT_EQ(lines[2].substr(9, named.size()), named);
      // The named line of the file holds the pattern the reply was built from.
      const std::string text = block_file.at(block.rule->line - 1);
      // Line numbers count from 1, hence the - 1 above, and at() throws for a number outside the
      // file. The pattern is searched for within the line, because a line can hold more than its
      // pattern.
      EXPECT_NE(text.find(stored_text(*conn_.block_rules, block.rule->pattern)), std::string::npos);
      // Compares as many characters as the file's line has; the "  -> " and the verdict that
      // follow are left out.
      EXPECT_EQ(lines[2].substr(9 + named.size(), text.size()), text);
    } else {
      EXPECT_EQ(lines[2], "block    default  -> not blocked");
    }
    // The colon before and the two spaces after the number make the match exact: ":1  " is not
    // found in ":12  ". Without a rule the word "default" must start right after the
    // nine-character column.
    if (const cookie_rule* cookie = find_cookie_rule(req, conn_))
      EXPECT_NE(lines[1].find(":" + std::to_string(cookie->line) + "  "), std::string::npos);
    else
      EXPECT_EQ(lines[1].find("default"), 9u);
  }
}

TEST_F(Explain, RoutesSayWhereTheRequestGoes) {
  settings.forwardfile_name = fixture("forwardfile",
                                      ".  .  direct  .\n"
                                      "# a comment and an empty line count as lines\n"
                                      "\n"
                                      ".example.net  .  socks4  127.0.0.1:1080\n"
                                      "intranet.example.com\tproxy.example.com:3128\tdirect\t.\n"
                                      "example.edu proxy.example.edu:8080 socks socks.example.edu\n"
                                      "example.org . socks4a .\n"
                                      "three fields only\n"
                                      "example.org:8443 . socks4a 127.0.0.1:9050\n");
  load();
  check({
      {"http://www.example.net/", std::nullopt,
       "route    {forwardfile|.example.net}  -> socks4 via 127.0.0.1:1080\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   passed to the server through the SOCKS4 server 127.0.0.1:1080\n"},
      {"http://intranet.example.com/", std::nullopt,
       "route    {forwardfile|intranet}  -> via parent proxy proxy.example.com:3128\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   passed to the parent proxy proxy.example.com:3128\n"},
      {"http://example.edu/", std::nullopt,
       "route    {forwardfile|example.edu}  -> socks4 via socks.example.edu:1080 to parent proxy "
       "proxy.example.edu:8080\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   passed to the parent proxy proxy.example.edu:8080 through the SOCKS4 server "
       "socks.example.edu:1080\n"},
      {"http://www.example.org/", std::nullopt,
       "route    {forwardfile|example.org }  -> socks4a without a SOCKS server\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   the no-such-domain reply (404): the route names no SOCKS server\n"},
      // The line after a skipped line still has its own number.
      {"example.org:8443", std::nullopt,
       "route    {forwardfile|example.org:8443}  -> socks4a via 127.0.0.1:9050\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   passed to the server through the SOCKS4A server 127.0.0.1:9050\n"},
      {"http://elsewhere.example/", std::nullopt,
       "route    {forwardfile|.  .}  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   passed to the server directly\n"},
  });
  // Both the name and the loaded version are dropped. With the name alone gone, the rules in conn_
  // would still decide and their file would be shown as "?".
  settings.forwardfile_name.reset();
  conn_.forward_rules.reset();
  check({{"http://www.example.net/", std::nullopt,
          "route    default  -> direct\n"
          "cookies  default  -> not sent, not accepted\n"
          "block    default  -> not blocked\n"
          "trust    default  -> trusted (no trustfile)\n"
          "answer   passed to the server directly\n"}});
}

TEST_F(Explain, TrustNamesTheSiteLineOrTheReferrerLine) {
  // "~" trusts a site, "+" makes a site a trusted referrer, and a bare pattern marks it untrusted.
  // The line for home.example.net must not match home.example, which one case below uses to get as
  // far as the referrer.
  settings.trustfile_name = fixture("trustfile",
                                    "~www.example.com\n"
                                    "+search.example.org   # a trusted referrer\n"
                                    "~home.example.net/~alice/\n"
                                    "bad.example.com\n");
  load();
  const std::string trusted_referrer = "http://search.example.org/q?x=1";
  // The line to append is as narrow as the request allows. "/page" gives the host alone,
  // "/~bob/pics/x.gif" gives the host and "/~bob/", and a tunnel keeps its port. "a*b.example" is
  // trusted for this request, yet no line is offered for it.
  check({
      {"http://www.example.com/", std::nullopt,
       "route    default  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    {trustfile|~www.example.com}  -> trusted\n"
       "answer   passed to the server directly\n"},
      {"http://new.example/page", trusted_referrer,
       "route    default  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    {trustfile|+search}  -> trusted: the referrer matches this line; appends "
       "~new.example once connected\n"
       "answer   passed to the server directly\n"},
      {"http://home.example/~bob/pics/x.gif", trusted_referrer,
       "route    default  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    {trustfile|+search}  -> trusted: the referrer matches this line; appends "
       "~home.example/~bob/ once connected\n"
       "answer   passed to the server directly\n"},
      {"new.example:443", trusted_referrer,
       "route    default  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    {trustfile|+search}  -> trusted: the referrer matches this line; appends "
       "~new.example:443 once connected\n"
       "answer   passed to the server directly\n"},
      {"a*b.example:443", trusted_referrer,
       "route    default  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    {trustfile|+search}  -> trusted: the referrer matches this line; appends "
       "nothing: the site's name holds a character that a trustfile line cannot\n"
       "answer   passed to the server directly\n"},
      // A line naming the site decides before any referrer.
      {"http://bad.example.com/", trusted_referrer,
       "route    default  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    {trustfile|bad.example.com}  -> untrusted\n"
       "answer   the untrusted reply (202)\n"},
      {"http://new.example/", std::nullopt,
       "route    default  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> untrusted: no line matches the site and there is no referrer\n"
       "answer   the untrusted reply (202)\n"},
      {"new.example:443", std::nullopt,
       "route    default  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> untrusted: no line matches the site and there is no referrer\n"
       "answer   the untrusted reply (403)\n"},
      {"http://new.example/", std::string("http://search.example.org"),
       "route    default  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> untrusted: no line matches the site and the referrer is not a URL\n"
       "answer   the untrusted reply (202)\n"},
      {"http://new.example/", std::string("http://www.example.com/"),
       "route    default  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> untrusted: no line matches the site and no \"+\" line matches the "
       "referrer\n"
       "answer   the untrusted reply (202)\n"},
  });
  // Explaining wrote nothing; serving the same request appends exactly the
  // line the explanation named.
  const std::string before = read_file(*settings.trustfile_name);
  // Serving reads the referrer from the connection, which explain() never fills in, so it is set
  // here with the same prefix that explain_request uses.
  conn_.referrer_line = "Referer: " + trusted_referrer;
  request_info req;
  parse_request_line(explained_request_line("http://home.example/~bob/pics/x.gif"), req);
  // An empty result means that there is no refusal to send, so the request is trusted. This call
  // must come before append_trusted_site on the same connection, as that function is given nothing
  // but the connection.
  EXPECT_FALSE(check_trust_rules(req, conn_));
  append_trusted_site(conn_);  // as serving does once the server is reached
  // The fixture ends in a newline, so the appended line stands on its own, and comparing the whole
  // file also catches a second or altered line.
  EXPECT_EQ(read_file(*settings.trustfile_name), before + "~home.example/~bob/\n");
}

// The blocklists decide what the blockfile leaves undecided; the line named
// is the line of the list that decided, and an exception in any list wins.
TEST_F(Explain, BlocklistsNameTheirListAndLine) {
  // The exception follows the broader line, as it must in a file where the last match decides. The
  // lists are appended to settings before load(), and their order there is the one file_name_of
  // uses to pair a loaded list with its name.
  settings.blockfile_name = fixture("blockfile", "ads.example\n~ads.example/ok/\n");
  text_list_append(settings.blocklist_names,
                   fixture("hosts",
                           "# hosts\n127.0.0.1 localhost\n0.0.0.0 track.example other.example\n"
                           "0.0.0.0 cdn.example\n"));
  text_list_append(settings.blocklist_names,
                   fixture("ads.txt", "! a list\n||ads.example^\n@@||ok.cdn.example^\n"));
  load();
  // The ending for a request that is not blocked; a blocked one gets its ending in the loop, as
  // its status depends on the kind of request.
  const char* const passed =
      "trust    default  -> trusted (no trustfile)\n"
      "answer   passed to the server directly\n";
  const std::string head =
      "route    default  -> direct\n"
      "cookies  default  -> not sent, not accepted\n";
  // The blocked flag serves twice: it picks the expected ending and is compared with what
  // check_block_rules does.
  struct row {
    const char* url;
    std::string block_line;
    bool blocked;
  };
  const row rows[] = {
      {"http://www.other.example/x", "block    {hosts|0.0.0.0 track}  -> blocked\n", true},
      {"cdn.example:443", "block    {hosts|0.0.0.0 cdn}  -> blocked\n", true},
      {"http://ok.cdn.example/", "block    {ads.txt|@@}  -> not blocked (exception)\n", false},
      // The blockfile decides first, even where a list names the host too.
      {"http://ads.example/ok/1", "block    {blockfile|~ads}  -> not blocked (exception)\n", false},
      {"http://ads.example/", "block    {blockfile|ads}  -> blocked\n", true},
      {"http://elsewhere.example/", "block    default  -> not blocked\n", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    request_info req;
    parse_request_line(explained_request_line(r.url), req);
    // A tunnel is refused with 403 and a plain request with 202, so the request has to be parsed
    // before the expected text can be put together.
    const std::string answer =
        r.blocked ? std::string("trust    not reached\nanswer   the blocked reply (") +
                        (req.is_tunnel ? "403" : "202") + ")\n"
                  : passed;
    EXPECT_EQ(explain(r.url), expand(head + r.block_line + answer));
    EXPECT_EQ(check_block_rules(req, conn_).has_value(), r.blocked);
  }
}

TEST_F(Explain, HttpsUrlsAreTheirTunnelUnlessItIsInspected) {
  // The exception for bank.example.test comes after the broader line and so overrides it. The
  // blockfile's pattern has a path, which can match only when the request inside the tunnel is
  // seen; that is what tells the two outcomes apart.
  settings.inspectfile_name = fixture("inspectfile", "example.test\n~bank.example.test\n");
  settings.blockfile_name = fixture("blockfile", "example.test/ads\n");
  load();
  // load() leaves the inspectfile out. Once its rules are in conn_, tunnels get an "inspect" line
  // between route and cookies, even when no line matches them.
  ASSERT_EQ(inspectfile_loader(&conn_), 0);
  const std::string route = "route    default  -> direct\n";
  const std::string rest =
      "cookies  default  -> not sent, not accepted\n"
      "block    default  -> not blocked\n"
      "trust    default  -> trusted (no trustfile)\n"
      "answer   passed to the server directly\n";
  const std::string unseen =
      "note     an https site that is not inspected is one CONNECT: its paths, headers and "
      "cookies are not seen\n";
  check({
      // Inspected: the path rule applies, as it does inside the tunnel.
      {"https://www.example.test/ads/1", std::nullopt,
       "route    default  -> direct\n"
       "inspect  {inspectfile|example}  -> inspected\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    {blockfile|example}  -> blocked\n"
       "trust    not reached\n"
       "answer   the blocked reply (202)\n"},
      // Not inspected: the CONNECT is what the proxy decides, and no path.
      {"https://bank.example.test/ads/1", std::nullopt,
       "route    default  -> direct\n"
       "inspect  {inspectfile|~bank}  -> not inspected (exception)\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    default  -> not blocked\n"
       "trust    default  -> trusted (no trustfile)\n"
       "answer   passed to the server directly\n"
       "note     an https site that is not inspected is one CONNECT: its paths, headers and "
       "cookies are not seen\n"},
      // The CONNECT of an inspected host opens the tunnel.
      {"www.example.test:443", std::nullopt,
       "route    default  -> direct\n"
       "inspect  {inspectfile|example}  -> inspected\n"
       "answer   the tunnel is opened and every request inside is decided on its own: explain "
       "its https:// URLs\n"},
  });
  // No inspectfile line matches other.test, so the explanation is that of "CONNECT
  // other.test:8443" with the note added at the end. The port comes from the URL; 443 is filled in
  // only when it names none.
  EXPECT_EQ(explain("https://other.test:8443/ads"),
            route + "inspect  default  -> not inspected\n" + rest + unseen);
  // Through a parent proxy too: the server's TLS goes inside the parent's tunnel.
  settings.forwardfile_name = fixture("forwardfile", ". parent.example:3128 . .\n");
  // Only the forward rules are loaded again; the inspect and block rules already in conn_ stay in
  // force.
  ASSERT_EQ(forwardfile_loader(&conn_), 0);
  const std::string through_parent = explain("https://www.example.test/ads/1");
  // The arrow right before the word is needed: "-> inspected" does not occur in "-> not
  // inspected", nor "-> blocked" in "-> not blocked".
  EXPECT_NE(through_parent.find("-> inspected\n"), std::string::npos) << through_parent;
  EXPECT_NE(through_parent.find("-> blocked\n"), std::string::npos) << through_parent;
}

TEST_F(Explain, MordaneGifAnswersBlockedImagesWithTheImage) {
  // The trustfile names only ads.example/ok, so any other site that comes without a referrer is
  // untrusted. The blocked cases never get that far; the last case depends on it.
  settings.blockfile_name = fixture("blockfile", "ads.example\n");
  settings.trustfile_name = fixture("trustfile", "~ads.example/ok\n");
  load();
  // Must be set before check(), as the answer is worded from the variant in force at that moment.
  // "/Banner.GIF?x" counts as an image path despite its capitals and query, while "/page.html"
  // keeps the plain reply.
  active_variant = gif_build;
  check({
      {"http://ads.example/Banner.GIF?x", std::nullopt,
       "route    default  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    {blockfile|ads.example}  -> blocked\n"
       "trust    not reached\n"
       "answer   the image (1x1 GIF, mordane-gif) in place of the blocked reply (202)\n"},
      {"http://ads.example/page.html", std::nullopt,
       "route    default  -> direct\n"
       "cookies  default  -> not sent, not accepted\n"
       "block    {blockfile|ads.example}  -> blocked\n"
       "trust    not reached\n"
       "answer   the blocked reply (202)\n"},
  });
  // Takes blocking away while the trust rules stay loaded, so the next request is refused as
  // untrusted and shows that the image replaces that refusal too.
  settings.blockfile_name.reset();
  conn_.block_rules.reset();
  check({{"http://other.example/x.jpg", std::nullopt,
          "route    default  -> direct\n"
          "cookies  default  -> not sent, not accepted\n"
          "block    default  -> not blocked\n"
          "trust    default  -> untrusted: no line matches the site and there is no referrer\n"
          "answer   the image (1x1 GIF, mordane-gif) in place of the untrusted reply (202)\n"}});
}

TEST_F(Explain, PageShowsTheLinesEscaped) {
  // The file name and the pattern both hold markup characters, since the page prints the path as
  // well as the rule's text. The pattern matches from the start of the path, so it blocks
  // "/<x>&y".
  settings.blockfile_name = fixture("block<file>", "ads.example/<x>&\n");
  load();
  request_info req;
  parse_request_line("GET http://mordane.invalid/explain?http://ads.example/<x>&y HTTP/1.0", req);
  ASSERT_TRUE(req.full_line);
  // Looks up which page would answer; find_intercept_page further down produces the page itself.
  const intercept_row* row = find_intercept_row(req, conn_);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->page_name, "explain");
  const std::optional<std::string> page = find_intercept_page(req, conn_);
  ASSERT_TRUE(page);
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning of the page. The empty line ends the header.
  EXPECT_EQ(page->rfind("HTTP/1.0 200 OK\nPragma: no-cache\nContent-Type: text/html\n\n", 0), 0u);
  // Whole lines are escaped, so the ">" of each arrow becomes "&gt;" as well. dir_ is inserted as
  // it is, which requires a temporary path without characters that HTML escapes.
  const std::string lines =
      "<pre>\n"
      "route    default  -&gt; direct\n"
      "cookies  default  -&gt; not sent, not accepted\n"
      "block    " +
      dir_ +
      "/block&lt;file&gt;:1  ads.example/&lt;x&gt;&amp;  -&gt; blocked\n"
      "trust    not reached\n"
      "answer   the blocked reply (202)\n"
      "</pre>\n";
  EXPECT_NE(page->find(lines), std::string::npos) << *page;
  // The sentence above the list repeats the URL and is escaped separately from the lines, so it is
  // checked separately.
  EXPECT_NE(page->find("a request for http://ads.example/&lt;x&gt;&amp;y:"), std::string::npos);
  EXPECT_EQ(page->find("<x>"), std::string::npos);

  // Without a URL the page says how to ask.
  parse_request_line("GET http://mordane.invalid/explain HTTP/1.0", req);
  // A path without "?" leaves the URL empty, and the page then shows an example address in place
  // of a list of decisions.
  const std::optional<std::string> empty = find_intercept_page(req, conn_);
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("explain?http://www.example.com/"), std::string::npos);
}

TEST_F(Explain, PageIsNamedByThePathBeforeItsQuery) {
  // With no names set, the built-in page is found without any rule file.
  load();
  // The path must equal the page's name up to the "?": a longer name, a shorter one and a trailing
  // slash all fail, and the word in the query of "/x?explain" does not count. Later question marks
  // and slashes belong to the URL being explained.
  const std::pair<const char*, bool> cases[] = {
      {"http://mordane.invalid/explain?http://a.example/b/c", true},
      {"http://mordane.invalid/explain", true},
      {"http://mordane.invalid/explain?a.example:443", true},
      {"http://mordane.invalid/explainer?x", false},
      {"http://mordane.invalid/explai?x", false},
      {"http://mordane.invalid/x?explain", false},
      {"http://mordane.invalid/explain/?x", false},
      // Only the proxy's own host answers it: a site's own page goes on.
      {"http://MORDANE.invalid/explain?x", true},
      {"http://www.example.com/explain?x", false},
      {"http://mordane.invalid.example/explain?x", false},
  };
  for (const auto& [url, answered] : cases) {
    SCOPED_TRACE(url);
    request_info req;
    // The request line is put together directly, since each URL here already has its scheme and
    // path.
    parse_request_line(std::string("GET ") + url + " HTTP/1.0", req);
    ASSERT_TRUE(req.full_line);
    const intercept_row* row = find_intercept_row(req, conn_);
    // The null test comes first, as there is no row to read when the path names no page. page_name
    // is compared through a string_view, by its characters and not by its address.
    EXPECT_EQ(row != nullptr && std::string_view(row->page_name) == "explain", answered);
  }
}

}  // namespace
}  // namespace mordane
