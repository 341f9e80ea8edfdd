// filters/filters_test.cc: the per-request decisions, the refusal replies, the
// trustfile growth through trusted referrers and the built-in pages.
#include "filters/filters.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "core/startup.h"
#include "filters/pages.h"
#include "http/encode.h"
#include "http/parsers.h"
#include "rules/blocklist.h"
#include "rules/status.h"
#include "tests/support/support.h"

namespace mordane {
namespace {

using add_line_fn = line_outcome (*)(rule_file&, std::string_view);

// A version built from lines as its loader would read them, in file order.
std::shared_ptr<const rule_file> rules_from(add_line_fn add, std::initializer_list<const char*> lines) {
  auto version = std::make_shared<rule_file>();
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(add(*version, std::string(line) + "\n"), line_outcome::added);
  }
  return version;
}

request_info request(const std::string& line) {
  request_info req;
  parse_request_line(line, req);
  EXPECT_TRUE(req.full_line.has_value()) << line;
  return req;
}

request_info get(const std::string& url) { return request("GET " + url + " HTTP/1.0"); }

using support::read_file;

// ---- matching --------------------------------------------------------------------

TEST(DomainMatches, ComparesPartsFromTheRight) {
  struct row {
    const char* pattern;
    const char* host;
    bool matches;
  };
  const row rows[] = {
      {"example.com", "www.Example.COM", true},
      {"example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "com", false},
      {"www.example.com", "example.com", false},
      {"ad*.example.com", "adserver.example.com", true},
      {"ad*.example.com", "ad.example.com", true},
      {"ad*.example.com", "bad.example.com", false},
      {"a*x.example.com", "abc.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", true},
      {"example.com", "www.example.com.", true},
      {"example.co", "example.com", false},
      {".", "anything.example", true},
      // Bytes above 127 (a name written in UTF-8) are compared as they are.
      {"b\xc3\xbc" "cher.example", "www.b\xc3\xbc" "cher.example", true},
      {"b\xc3\xbc" "cher.example", "b\xc3\xa4" "cher.example", false},
      {"\xc3\xa9*.example", "\xc3\xa9t\xc3\xa9.example", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " vs " + r.host);
    EXPECT_EQ(domain_matches(split_domain(r.pattern), split_domain(r.host)), r.matches);
  }
}

TEST(PatternMatchesRequest, TestsPortDomainAndAnchoredPath) {
  struct row {
    const char* pattern;
    const char* request_line;
    bool matches;
  };
  const row rows[] = {
      {"example.com/ads", "GET http://example.com/ads HTTP/1.0", true},
      {"example.com/ads", "GET http://www.example.com/ADS/x HTTP/1.0", true},
      {"example.com/ads", "GET http://example.com/adsl HTTP/1.0", true},
      {"example.com/ads", "GET http://example.com/x/ads HTTP/1.0", false},
      {"example.com/Banner", "GET http://example.com/banners/1.gif HTTP/1.0", true},
      {"example.com:81", "GET http://example.com/ HTTP/1.0", false},
      {"example.com:81", "GET http://example.com:81/ HTTP/1.0", true},
      {"/banner", "GET http://anywhere.example:8080/banner.gif HTTP/1.0", true},
      {"/banner", "GET http://anywhere.example/x/banner.gif HTTP/1.0", false},
      {"example.com", "CONNECT example.com:443 HTTP/1.0", true},
      {"example.com/", "CONNECT example.com:443 HTTP/1.0", false},
      {"example.com:443", "CONNECT example.com:443 HTTP/1.0", true},
      {"other.example/", "GET http://example.com/ HTTP/1.0", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " vs " + r.request_line);
    const auto version = rules_from(add_block_line, {r.pattern});
    ASSERT_EQ(version->blocks.size(), 1u);
    const request_info req = request(r.request_line);
    const url_pattern host = split_domain(*req.host);
    const stored_pattern& stored = version->blocks[0].pattern;
    EXPECT_EQ(rule_matches_request(*version, stored, req.port, host, *req.path), r.matches);
    EXPECT_EQ(pattern_matches_request(unpack_pattern(*version, stored), req.port, host, *req.path),
              r.matches);
  }
}

// ---- the four decisions ------------------------------------------------------------

TEST(CheckBlockRules, LineNearestTheEndOfTheFileDecides) {
  conn_state conn;
  conn.block_rules = rules_from(add_block_line, {"example.com", "~example.com/public"});
  EXPECT_FALSE(check_block_rules(get("http://www.example.com/public/a"), conn));
  EXPECT_TRUE(check_block_rules(get("http://www.example.com/a"), conn));
  EXPECT_FALSE(check_block_rules(get("http://other.example/a"), conn));

  conn.block_rules = rules_from(add_block_line, {"~example.com/public", "example.com"});
  EXPECT_TRUE(check_block_rules(get("http://www.example.com/public/a"), conn));
  EXPECT_TRUE(check_block_rules(get("http://www.example.com/a"), conn));
}

TEST(CheckBlockRules, NothingBlockedWithoutBlockfile) {
  conn_state conn;
  EXPECT_FALSE(check_block_rules(get("http://www.example.com/a"), conn));
  conn.block_rules = std::make_shared<rule_file>();
  EXPECT_FALSE(check_block_rules(get("http://www.example.com/a"), conn));
}

TEST(CheckBlockRules, ReplyIsExactAndLinksTheEncodedRequest) {
  conn_state conn;
  conn.block_rules = rules_from(add_block_line, {"example.com/ads"});
  const auto reply = check_block_rules(get("http://www.example.com:81/ads/x?y=1"), conn);
  ASSERT_TRUE(reply);
  const std::string expected =
      "HTTP/1.0 202 Request for blocked URL\n"
      "Pragma: no-cache\n"
      "Last-Modified: Thu Jul 31, 1997 07:42:22 pm GMT\n"
      "Expires:       Thu Jul 31, 1997 07:42:22 pm GMT\n"
      "Content-Type: text/html\n"
      "\n"
      "<html>\n"
      "<head>\n"
      "<title>Internet Mordane: Request for blocked URL</title>\n"
      "</head>\n"
      "<body bgcolor=\"#ffffff\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
      "<center><a href=http://mordane.invalid"
      "/zq-blocked-url?www.example.com%3A81+%2Fads%2Fx%3Fy%3D1+example.com%2Fads>"
      "<strong>Internet M<small>ORD<i><font color=\"red\">ANE</font></i></small></strong></a>"
      "</center></body>\n"
      "</html>\n";
  EXPECT_EQ(*reply, expected);
}

// A refused tunnel differs from a refused document in its status alone.
TEST(CheckBlockRules, RefusedTunnelGets403) {
  conn_state conn;
  conn.block_rules = rules_from(add_block_line, {"example.com"});
  const auto page = check_block_rules(get("http://www.example.com:443/"), conn);
  const auto tunnel = check_block_rules(request("CONNECT www.example.com:443 HTTP/1.0"), conn);
  ASSERT_TRUE(page && tunnel);
  EXPECT_TRUE(page->starts_with("HTTP/1.0 202 Request for blocked URL\n"));
  EXPECT_TRUE(tunnel->starts_with("HTTP/1.0 403 Request for blocked URL\n"));
  // The same page otherwise: only the status line and the empty path differ.
  std::string expected = *page;
  expected.replace(expected.find("202"), 3, "403");
  expected.replace(expected.find("%3A443+%2F+"), 11, "%3A443++");
  EXPECT_EQ(*tunnel, expected);
}

// A blocklist version from lines as the loader reads them, indexed as a
// loaded one is.
std::shared_ptr<const rule_file> list_from(std::initializer_list<const char*> lines) {
  auto version = std::make_shared<rule_file>();
  for (const char* line : lines) add_blocklist_line(*version, std::string(line) + "\n");
  index_rules(*version);
  return version;
}

// The pattern a blocked reply names in its link, or "" when the request passes.
std::string blocked_by(const request_info& req, const conn_state& conn) {
  const std::optional<std::string> reply = check_block_rules(req, conn);
  if (!reply) return "";
  const std::size_t link = reply->find("/zq-blocked-url?");
  EXPECT_NE(link, std::string::npos) << *reply;
  const std::size_t third = reply->find('+', reply->find('+', link) + 1) + 1;
  return percent_decode(reply->substr(third, reply->find('>', third) - third));
}

TEST(CheckBlockLists, ListedDomainsBlockTheirHostsAndThoseBelow) {
  conn_state conn;
  conn.block_lists = {list_from({"0.0.0.0 ads.example.com tracker.example", "||Metrics.Example.NET^$third-party",
                                 "@@||ok.ads.example.com^", "cdn.example.org"})};
  struct example {
    std::string url;
    std::string pattern;  // "" passes
  };
  const example cases[] = {
      {"http://ads.example.com/banner.gif", "ads.example.com"},
      {"http://x.y.ads.example.com/", "ads.example.com"},
      {"http://ADS.Example.Com./a", "ads.example.com"},
      {"http://ads.example.com:8080/a", "ads.example.com"},
      {"http://metrics.example.net/p?x=1", "metrics.example.net"},
      {"http://tracker.example/", "tracker.example"},
      {"http://cdn.example.org/lib.js", "cdn.example.org"},
      {"http://ok.ads.example.com/", ""},      // the exception
      {"http://a.ok.ads.example.com/", ""},
      {"http://example.com/", ""},             // a domain above a listed one
      {"http://badads.example.com/", ""},      // parts are compared whole
      {"http://ads.example.com.evil.example/", ""},
      {"http://unlisted.example/", ""},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(blocked_by(get(c.url), conn), c.pattern);
  }
  // A tunnel is decided on its host alone, refused with 403.
  const auto tunnel = check_block_rules(request("CONNECT x.ads.example.com:443 HTTP/1.0"), conn);
  ASSERT_TRUE(tunnel);
  EXPECT_TRUE(tunnel->starts_with("HTTP/1.0 403 Request for blocked URL\n"));
  EXPECT_NE(tunnel->find("/zq-blocked-url?x.ads.example.com%3A443++ads.example.com>"),
            std::string::npos)
      << *tunnel;
  EXPECT_FALSE(check_block_rules(request("CONNECT ok.ads.example.com:443 HTTP/1.0"), conn));
}

TEST(CheckBlockLists, TheBlockfileDecidesFirst) {
  conn_state conn;
  conn.block_lists = {list_from({"ads.example.com", "other.example"})};
  conn.block_rules = rules_from(add_block_line, {"ads.example.com/banners", "~other.example", "x.example"});
  EXPECT_EQ(blocked_by(get("http://ads.example.com/banners/1.gif"), conn), "ads.example.com/banners");
  EXPECT_EQ(blocked_by(get("http://ads.example.com/other"), conn), "ads.example.com");
  EXPECT_EQ(blocked_by(get("http://other.example/"), conn), "");  // the blockfile's exception
  EXPECT_EQ(blocked_by(get("http://x.example/"), conn), "x.example");
  // A list alone, with no blockfile at all.
  conn.block_rules = nullptr;
  EXPECT_EQ(blocked_by(get("http://other.example/"), conn), "other.example");
}

TEST(CheckBlockLists, ExceptionsWinAndTheLaterLineNamesTheDomain) {
  conn_state conn;
  // Within a list and across lists, an exception lets the host through
  // wherever it stands; among block lines the later one, in the later list,
  // is the one the reply names.
  conn.block_lists = {list_from({"@@||cdn.example^", "example.com", "ads.example.com"}),
                      nullptr,  // a list that failed to load
                      list_from({"ads.example.com", "x.ads.example.com", "cdn.example", "example.com"})};
  EXPECT_EQ(blocked_by(get("http://cdn.example/"), conn), "");
  EXPECT_EQ(blocked_by(get("http://www.cdn.example/"), conn), "");
  EXPECT_EQ(blocked_by(get("http://x.ads.example.com/"), conn), "example.com");
  EXPECT_EQ(blocked_by(get("http://ads.example.com/"), conn), "example.com");
  conn.block_lists = {list_from({"example.com", "x.ads.example.com", "ads.example.com"}),
                      list_from({"@@||y.example.com^"})};
  EXPECT_EQ(blocked_by(get("http://x.ads.example.com/"), conn), "ads.example.com");
  EXPECT_EQ(blocked_by(get("http://a.b.example.com/"), conn), "example.com");
  EXPECT_EQ(blocked_by(get("http://y.example.com/"), conn), "");
  conn.block_lists.clear();
  EXPECT_EQ(blocked_by(get("http://ads.example.com/"), conn), "");
}

TEST(CheckBlockLists, RulesAddedAfterTheIndexAreFound) {
  auto version = std::make_shared<rule_file>();
  add_blocklist_line(*version, "a.example\n");
  index_rules(*version);
  add_blocklist_line(*version, "b.example\n");
  add_blocklist_line(*version, "@@||x.a.example^\n");
  conn_state conn;
  conn.block_lists = {version};
  EXPECT_EQ(blocked_by(get("http://a.example/"), conn), "a.example");
  EXPECT_EQ(blocked_by(get("http://b.example/"), conn), "b.example");
  EXPECT_EQ(blocked_by(get("http://x.a.example/"), conn), "");
  // Never indexed at all.
  auto plain = std::make_shared<rule_file>();
  add_blocklist_line(*plain, "c.example\n");
  conn.block_lists = {plain};
  EXPECT_EQ(blocked_by(get("http://www.c.example/"), conn), "c.example");
}

TEST(FindCookieRule, LineNearestTheEndOfTheFileDecides) {
  conn_state conn;
  EXPECT_EQ(find_cookie_rule(get("http://www.example.com/"), conn), nullptr);

  // send_ok and accept_ok of the rule that decides; -1: no rule matches.
  struct decided { const char* url; int send_ok; int accept_ok; };
  const auto check = [&conn](std::initializer_list<decided> cases) {
    for (const decided& c : cases) {
      SCOPED_TRACE(c.url);
      const cookie_rule* rule = find_cookie_rule(get(c.url), conn);
      if (c.send_ok < 0) {
        EXPECT_EQ(rule, nullptr);
        continue;
      }
      ASSERT_NE(rule, nullptr);
      EXPECT_EQ(rule->send_ok, c.send_ok);
      EXPECT_EQ(rule->accept_ok, c.accept_ok);
    }
  };
  conn.cookie_rules = rules_from(add_cookie_line, {"example.com", ">www.example.com", "<in.example"});
  check({
      {"http://www.example.com/", 1, 0},
      {"http://example.com/", 1, 1},
      {"http://a.in.example/", 0, 1},
      {"http://other.example/", -1, -1},
  });
  conn.cookie_rules = rules_from(add_cookie_line, {">www.example.com", "example.com"});
  check({{"http://www.example.com/", 1, 1}});
}

TEST(ChooseRoute, LineNearestTheEndOfTheFileDecides) {
  conn_state conn;
  EXPECT_EQ(&choose_route(get("http://www.example.com/"), conn), &default_gateway);

  // The route chosen; proto_name nullptr: the default gateway itself.
  struct chosen {
    const char* url;
    const char* proto_name;
    const char* parent_host;
    int parent_port;
    const char* socks_host;
    int socks_port;
  };
  const auto check = [&conn](std::initializer_list<chosen> cases) {
    for (const chosen& c : cases) {
      SCOPED_TRACE(c.url);
      const gateway_proto& route = choose_route(get(c.url), conn);
      if (c.proto_name == nullptr) {
        EXPECT_EQ(&route, &default_gateway);
        continue;
      }
      EXPECT_STREQ(route.proto_name, c.proto_name);
      if (c.parent_host != nullptr) {
        EXPECT_EQ(route.parent_host, c.parent_host);
        EXPECT_EQ(route.parent_port, c.parent_port);
      }
      if (c.socks_host != nullptr) {
        EXPECT_EQ(route.socks_host, c.socks_host);
        EXPECT_EQ(route.socks_port, c.socks_port);
      }
    }
  };
  conn.forward_rules = rules_from(add_forward_line, {"example.com . socks4 socks.example:1081",
                                                     "www.example.com parent.example:3128 direct ."});
  check({
      {"http://www.example.com/", "direct", "parent.example", 3128, nullptr, 0},
      {"http://a.example.com/", "socks4", nullptr, 0, "socks.example", 1081},
      {"http://elsewhere.example/", nullptr, nullptr, 0, nullptr, 0},
  });
  conn.forward_rules = rules_from(add_forward_line, {"www.example.com parent.example:3128 direct .",
                                                     "example.com . socks4 socks.example:1081"});
  check({{"http://www.example.com/", "socks4", nullptr, 0, nullptr, 0}});
}

// ---- one spelling for hosts and paths ----------------------------------------------

TEST(NumericHost, EveryFormTheConnectReadsIsADottedQuad) {
  struct row {
    const char* host;
    std::optional<std::string> dotted;
  };
  const row rows[] = {
      {"127.0.0.1", "127.0.0.1"},     {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},    {"0X7F000001", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},    {"127.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},        {"127.0.1", "127.0.0.1"},
      {"10.1", "10.0.0.1"},           {"0", "0.0.0.0"},
      {"0x0", "0.0.0.0"},             {"017700000001", "127.0.0.1"},
      {"example.com", std::nullopt},  {"127.0.0.1.example", std::nullopt},
      {"1.2.3.4.5", std::nullopt},    {"256.1.1.1", std::nullopt},
      {"4294967296", std::nullopt},   {"08.0.0.1", std::nullopt},
      {"", std::nullopt},             {"0x", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.host);
    EXPECT_EQ(numeric_host(r.host), r.dotted);
    EXPECT_EQ(matching_host(r.host), r.dotted.value_or(r.host));
  }
}

TEST(MatchingPath, DotSegmentsAndEscapesOfUnreservedCharacters) {
  struct row {
    const char* path;
    const char* matched;
  };
  const row rows[] = {
      {"/ads/x", "/ads/x"},
      {"/./ads", "/ads"},
      {"/x/../ads", "/ads"},
      {"/x/y/../../ads/", "/ads/"},
      {"/../../ads", "/ads"},
      {"/ads/.", "/ads/"},
      {"/ads/..", "/"},
      {"/ads/x/..", "/ads/"},
      {"/.ads/..x/...", "/.ads/..x/..."},  // not dot segments
      {"/%61ds", "/ads"},
      {"/%41%44%53", "/ADS"},
      {"/%2e%2E/ads", "/ads"},  // escaped dots are dots
      {"/%7Ebob/", "/~bob/"},
      {"/a%2Db%5Fc%2e", "/a-b_c."},
      {"/%2Fads", "/%2Fads"},  // a reserved character keeps its escape
      {"/a%3fb/../c", "/c"},
      {"/%25%36%31", "/%2561"},  // decoded once only
      {"/%zz/%4", "/%zz/%4"},
      {"/%", "/%"},
      {"/x?a=/../b&c=%61", "/x?a=/../b&c=a"},  // the query keeps its dots
      {"/x/../y?q", "/y?q"},
      {"/a//b", "/a//b"},
      {"", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(matching_path(r.path), r.matched);
    EXPECT_EQ(matching_path(matching_path(r.path)), r.matched);
  }
}

// The four rule files see a numeric host and an escaped or dotted path in
// the one spelling; the replies still show what the browser wrote.
TEST(OneSpelling, EveryRuleFileMatchesTheNormalForms) {
  const char* const spellings[] = {
      "http://127.0.0.1/ads/x", "http://2130706433/ads/x", "http://0x7f000001/ads/x",
      "http://0177.0.0.1/ads/x", "http://127.1/ads/x", "http://127.0.0.1/%61ds/x",
      "http://127.0.0.1/x/../ads/x", "http://127.0.0.1/./ads/x", "http://0x7f.1/y/%2E%2E/%61ds/x",
  };
  conn_state conn;
  conn.block_rules = rules_from(add_block_line, {"127.0.0.1/ads/"});
  conn.cookie_rules = rules_from(add_cookie_line, {">127.0.0.1/ads"});
  conn.forward_rules = rules_from(add_forward_line, {"127.0.0.1/ads parent.example:3128 . ."});
  for (const char* url : spellings) {
    SCOPED_TRACE(url);
    const request_info req = get(url);
    const auto reply = check_block_rules(req, conn);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("+" + encode_by_table(url_code_table, *req.path) + "+127.0.0.1%2Fads%2F>"),
              std::string::npos)
        << *reply;
    const cookie_rule* cookie = find_cookie_rule(req, conn);
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(cookie->accept_ok, 0);
    EXPECT_EQ(choose_route(req, conn).parent_host, std::optional<std::string>("parent.example"));
  }
  for (const char* url : {"http://127.0.0.2/ads/x", "http://127.0.0.1/x/ads", "http://127.0.0.1/%2561ds/x",
                          "http://127.0.0.1/x?/../ads/x"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(check_block_rules(get(url), conn));
    EXPECT_EQ(find_cookie_rule(get(url), conn), nullptr);
  }
}

// ---- trust -------------------------------------------------------------------------

// A trustfile in a temporary folder that settings.trustfile_name names, and
// the version loaded from the same lines.
class TrustDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/trustfile";
    saved_name_ = settings.trustfile_name;
    settings.trustfile_name = path_;
  }
  void TearDown() override {
    settings.trustfile_name = saved_name_;
  }
  // Writes the lines to the file and gives conn the version read from them.
  void use_trustfile(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\n";
    std::ofstream(path_, std::ios::binary) << text;
    conn_.trust_rules = rules_from(add_trust_line, lines);
  }
  // The decision, then what request processing does once the server is
  // reached: the site a trusted referrer led to is appended.
  std::optional<std::string> decide(const std::string& url, std::optional<std::string> referrer) {
    conn_.referrer_line = std::move(referrer);
    std::optional<std::string> reply = check_trust_rules(get(url), conn_);
    append_trusted_site(conn_);
    return reply;
  }
  std::string appended(std::size_t original_size) { return read_file(path_).substr(original_size); }

  support::temp_dir folder_;  // removed with the fixture, after TearDown
  std::string dir_;
  std::string path_;
  std::optional<std::string> saved_name_;
  conn_state conn_;
};

TEST_F(TrustDecision, TrustedReferrerAppendsTheSite) {
  use_trustfile({"+trusted.example"});
  const std::size_t size = read_file(path_).size();
  EXPECT_FALSE(decide("http://new.example/", "Referer: http://trusted.example/page"));
  EXPECT_EQ(appended(size), "~new.example\n");
}

TEST_F(TrustDecision, AppendedLineNamesTheUserDirectory) {
  use_trustfile({"+trusted.example"});
  struct row {
    const char* url;
    const char* line;
  };
  const row rows[] = {
      {"http://home.example/~bob/pics/x.gif", "~home.example/~bob/\n"},
      {"http://home.example/~bob", "~home.example\n"},
      {"http://home.example:8080/x/~bob/", "~home.example:8080\n"},
      {"http://home.example/~b(ob/x", "~home.example/~b\\(ob/\n"},
      {"http://home.example/~a.b+c|d/x", "~home.example/~a\\.b\\+c\\|d/\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    const std::size_t size = read_file(path_).size();
    EXPECT_FALSE(decide(r.url, "Referer: http://trusted.example/"));
    EXPECT_EQ(appended(size), r.line);
  }
}

// The appended lines must load again, and trust the requested directory only.
TEST_F(TrustDecision, AppendedLinesReadBackAsTheSameSite) {
  use_trustfile({"+trusted.example"});
  EXPECT_FALSE(decide("http://home.example/~b(ob/x", "Referer: http://trusted.example/"));
  EXPECT_FALSE(decide("http://home.example/~a.b/x", "Referer: http://trusted.example/"));

  auto reloaded = std::make_shared<rule_file>();
  std::istringstream lines(read_file(path_));
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    ASSERT_EQ(add_trust_line(*reloaded, line + "\n"), line_outcome::added);
  }
  conn_.trust_rules = reloaded;
  EXPECT_FALSE(decide("http://home.example/~b(ob/y", std::nullopt));
  EXPECT_FALSE(decide("http://home.example/~a.b/y", std::nullopt));
  EXPECT_TRUE(decide("http://home.example/~axb/y", std::nullopt));
}

TEST_F(TrustDecision, UnreadableLinesAreNotAppendedButTheRequestPasses) {
  use_trustfile({"+trusted.example"});
  // "~home.example" + this directory + "\n" is 5120 bytes, one too many.
  const std::string long_dir = "/~" + std::string(5103, 'u') + "/";
  const char* urls[] = {
      "http://*.example/",       // would trust every site under example
      "http://com#x/",           // the loader would keep only "~com"
      "http://.:80/",            // a domain of dots matches every host
      "http://home.example/~a#b/",
  };
  const std::size_t size = read_file(path_).size();
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(decide(url, "Referer: http://trusted.example/"));
  }
  EXPECT_FALSE(decide("http://home.example" + long_dir + "x", "Referer: http://trusted.example/"));
  EXPECT_EQ(appended(size), "");
}

// A CONNECT names its authority whole, so it may hold a "/": written into the
// trustfile, that would start the path of the pattern, which the next load
// compiles as an expression ("x/(" fails and ends the proxy).
TEST_F(TrustDecision, TunnelAuthorityWithASlashIsNotAppended) {
  use_trustfile({"+trusted.example"});
  conn_.referrer_line = "Referer: http://trusted.example/";
  const std::size_t size = read_file(path_).size();
  for (const char* line : {"CONNECT x/(:443 HTTP/1.0", "CONNECT x/y:443 HTTP/1.0"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(check_trust_rules(request(line), conn_));
    append_trusted_site(conn_);
  }
  EXPECT_EQ(appended(size), "");
  EXPECT_FALSE(check_trust_rules(request("CONNECT new.example:443 HTTP/1.0"), conn_));
  append_trusted_site(conn_);
  EXPECT_EQ(appended(size), "~new.example:443\n");
}

TEST_F(TrustDecision, LongestLineThatStillLoadsIsAppended) {
  use_trustfile({"+trusted.example"});
  const std::string authority = "home.example";
  // "~" + authority + dir + "\n" is exactly 5119 bytes.
  const std::string dir = "/~" + std::string(5119 - 1 - authority.size() - 1 - 3, 'u') + "/";
  const std::size_t size = read_file(path_).size();
  EXPECT_FALSE(decide("http://" + authority + dir + "x", "Referer: http://trusted.example/"));
  EXPECT_EQ(appended(size).size(), 5119u);
}

TEST_F(TrustDecision, RefusesWithoutATrustedReferrer) {
  use_trustfile({"+trusted.example"});
  const std::size_t size = read_file(path_).size();

  const auto no_referrer = decide("http://new.example/", std::nullopt);
  ASSERT_TRUE(no_referrer);
  EXPECT_NE(no_referrer->find("/zq-untrusted-url?new.example+%2F+undefined>"), std::string::npos);

  const char* refused[] = {
      "Referer: http://trusted.example",       // no "/" after the host: does not parse
      "Referer: http://untrusted.example/",    // not a trusted referrer
      "Referer: ftp://trusted.example/",       // not a URL the proxy reads
      "Referer:",                              // too short to hold a URL
  };
  for (const char* referrer : refused) {
    SCOPED_TRACE(referrer);
    const auto reply = decide("http://new.example/", referrer);
    ASSERT_TRUE(reply);
    std::string encoded = encode_by_table(url_code_table, referrer);
    if (const std::size_t blank = encoded.find('+'); blank != std::string::npos)
      encoded.replace(blank, 1, "%20");
    EXPECT_NE(reply->find("/zq-untrusted-url?new.example+%2F+" + encoded + ">"), std::string::npos)
        << *reply;
  }
  EXPECT_EQ(appended(size), "");
}

TEST_F(TrustDecision, UntrustedReplyIsExact) {
  use_trustfile({"+trusted.example"});
  const auto refused = decide("http://new.example/a?b", "Referer: http://x.example/");
  ASSERT_TRUE(refused);
  const std::string expected =
      "HTTP/1.0 202 Request for untrusted URL\n"
      "Pragma: no-cache\n"
      "Last-Modified: Thu Jul 31, 1997 07:42:22 pm GMT\n"
      "Expires:       Thu Jul 31, 1997 07:42:22 pm GMT\n"
      "Content-Type: text/html\n"
      "\n"
      "<html>\n"
      "<head>\n"
      "<title>Internet Mordane: Request for untrusted URL</title>\n"
      "</head>\n"
      "<body bgcolor=\"#ffffff\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
      "<center><a href=http://mordane.invalid"
      "/zq-untrusted-url?new.example+%2Fa%3Fb+Referer%3A%20http%3A%2F%2Fx.example%2F>"
      "<strong>Internet M<small>ORD<i><font color=\"red\">ANE</font></i></small></strong></a>"
      "</center></body>\n"
      "</html>\n";
  EXPECT_EQ(*refused, expected);
}

// The link of the untrusted reply leads to a page that shows the site, the
// path and the referrer that was refused, not the page's defaults.
TEST_F(TrustDecision, UntrustedLinkCarriesTheReferrerToItsPage) {
  use_trustfile({"+trusted.example"});
  const auto refused = decide("http://new.example/a?c+d", "Referer: http://x.example/p q+r");
  ASSERT_TRUE(refused);
  const std::size_t start = refused->find("<a href=") + 8;
  const std::string link = refused->substr(start, refused->find('>', start) - start);
  request_info followed = get(link);
  conn_state conn;
  const auto page = find_intercept_page(followed, conn);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("intercepted the request for new.example/a?c+d\n"), std::string::npos)
      << *page;
  EXPECT_NE(page->find("The referrer in this request was <strong>Referer: http://x.example/p "
                       "q+r</strong>"),
            std::string::npos)
      << *page;
}

TEST_F(TrustDecision, ListedSiteIsRefusedEvenWithATrustedReferrer) {
  use_trustfile({"+trusted.example", "new.example"});
  const std::size_t size = read_file(path_).size();
  EXPECT_TRUE(decide("http://new.example/", "Referer: http://trusted.example/page"));
  EXPECT_EQ(appended(size), "");
}

TEST_F(TrustDecision, NumericHostsAndPathsInTheirNormalForm) {
  use_trustfile({"+127.0.0.1/ok", "~127.0.0.2", "127.0.0.3"});
  for (const char* url : {"http://127.0.0.2/", "http://0x7f000002/", "http://127.2/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(decide(url, std::nullopt));
  }
  EXPECT_TRUE(decide("http://0177.0.0.3/", "Referer: http://127.0.0.1/ok"));
  // The referrer is compared in the same spelling.
  const std::size_t size = read_file(path_).size();
  EXPECT_FALSE(decide("http://new.example/", "Referer: http://2130706433/ok"));
  EXPECT_FALSE(decide("http://new.example/", "Referer: http://127.0.0.1/x/../%6Fk/page"));
  EXPECT_TRUE(decide("http://new.example/", "Referer: http://127.0.0.1/x/ok"));
  EXPECT_EQ(appended(size), "~new.example\n~new.example\n");
  // A user directory written with an escape is still that user's.
  EXPECT_FALSE(decide("http://home.example/%7Ebob/./pics/x.gif", "Referer: http://127.0.0.1/ok"));
  EXPECT_EQ(appended(size), "~new.example\n~new.example\n~home.example/~bob/\n");
}

TEST_F(TrustDecision, LineNearestTheEndOfTheFileDecides) {
  use_trustfile({"example.com", "~www.example.com"});
  EXPECT_FALSE(decide("http://www.example.com/", std::nullopt));
  EXPECT_TRUE(decide("http://a.example.com/", std::nullopt));
  use_trustfile({"~www.example.com", "example.com"});
  EXPECT_TRUE(decide("http://www.example.com/", std::nullopt));
}

TEST_F(TrustDecision, EmptyTrustfileRefusesEverything) {
  use_trustfile({});
  EXPECT_TRUE(decide("http://new.example/", "Referer: http://trusted.example/page"));
  EXPECT_EQ(read_file(path_), "");
}

TEST_F(TrustDecision, EverythingTrustedWithoutTrustfile) {
  conn_.trust_rules = nullptr;
  EXPECT_FALSE(decide("http://new.example/", std::nullopt));
}

TEST_F(TrustDecision, UnwritableTrustfileStillLetsTheRequestThrough) {
  use_trustfile({"+trusted.example"});
  settings.trustfile_name = dir_ + "/missing/trustfile";
  const std::string saved_label = program_label;
  FILE* const saved_stream = log_stream;
  char* text = nullptr;
  std::size_t size = 0;
  log_stream = open_memstream(&text, &size);
  ASSERT_NE(log_stream, nullptr);
  program_label = "mordane";
  EXPECT_FALSE(decide("http://new.example/", "Referer: http://trusted.example/page"));
  fclose(log_stream);
  log_stream = saved_stream;
  program_label = saved_label;
  EXPECT_EQ(std::string(text, size), "mordane: can't open trustfile '" + dir_ +
                                         "/missing/trustfile' for appending: No such file or "
                                         "directory\n");
  free(text);
}

// Only once the server is reached is the site remembered: a name that leads
// nowhere is never written, and each line is written once.
TEST_F(TrustDecision, SiteIsAppendedOnlyOnceItsServerIsReached) {
  use_trustfile({"+trusted.example"});
  const std::size_t size = read_file(path_).size();
  conn_.referrer_line = "Referer: http://trusted.example/";
  EXPECT_FALSE(check_trust_rules(get("http://new.example/a"), conn_));
  EXPECT_EQ(conn_.trusted_site_line, std::optional<std::string>("~new.example\n"));
  EXPECT_EQ(appended(size), "");
  append_trusted_site(conn_);
  append_trusted_site(conn_);
  EXPECT_EQ(appended(size), "~new.example\n");
  EXPECT_FALSE(conn_.trusted_site_line);
}

// The line a trusted referrer earns for the request, or nullopt.
std::optional<std::string> earned_line(const request_info& req) {
  conn_state conn;
  conn.trust_rules = rules_from(add_trust_line, {"+trusted.example"});
  conn.referrer_line = "Referer: http://trusted.example/";
  const trust_decision decision = decide_trust(req, conn);
  EXPECT_TRUE(decision.trusted);
  EXPECT_EQ(decision.appended_line.has_value(), decision.not_appended == nullptr);
  return decision.appended_line;
}

// A site is trusted whole only when its host names one site.
TEST(TrustedSiteLine, RefusesHostsThatNameMoreThanOneSite) {
  struct row {
    const char* url;
    const char* line;  // nullptr: nothing is appended
  };
  const row rows[] = {
      // A single label: every host ending in it.
      {"http://com/", nullptr},
      {"http://com./", nullptr},
      {"http://COM:8080/", nullptr},
      {"http://localhost/", nullptr},
      // Public suffixes: every site registered below them.
      {"http://co.uk/", nullptr},
      {"http://CO.UK./", nullptr},
      {"http://github.io/", nullptr},
      {"http://com.au:81/", nullptr},
      // Digits and dots short of a dotted quad match as a domain ("~127"
      // would trust every address ending in .127).
      {"http://127/", nullptr},
      {"http://10.1/", nullptr},
      {"http://0/", nullptr},
      {"http://2130706433/", nullptr},
      {"http://0x7f000001/", nullptr},
      {"http://127.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://999.1.2.3/", nullptr},
      // One site each.
      {"http://example.com/", "~example.com\n"},
      {"http://www.example.co.uk/", "~www.example.co.uk\n"},
      {"http://example.co.uk/", "~example.co.uk\n"},
      {"http://someone.github.io/", "~someone.github.io\n"},
      {"http://new.invalid/", "~new.invalid\n"},
      {"http://127.0.0.1:8080/", "~127.0.0.1:8080\n"},
      {"http://0177.0.0.1/", "~127.0.0.1\n"},
      {"http://0x7f.0.0.1/", "~127.0.0.1\n"},
      {"http://host.example/~bob/x", "~host.example/~bob/\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(earned_line(get(r.url)), r.line ? std::optional<std::string>(r.line) : std::nullopt);
    const request_info req = get(r.url);
    EXPECT_EQ(may_trust_whole_site(*req.host), r.line != nullptr);
  }
  EXPECT_FALSE(earned_line(request("CONNECT co.uk:443 HTTP/1.0")));
  EXPECT_EQ(earned_line(request("CONNECT a.co.uk:443 HTTP/1.0")),
            std::optional<std::string>("~a.co.uk:443\n"));
}

// ---- built-in pages ----------------------------------------------------------------

class InterceptPage : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_args_ = proxy_args;
    saved_links_ = settings.trust_info_links;
    proxy_args.head = "status-head\n";
    proxy_args.tail = "status-tail\n";
  }
  void TearDown() override {
    proxy_args = saved_args_;
    settings.trust_info_links = saved_links_;
  }
  std::optional<std::string> intercept(const std::string& url) {
    req_ = get(url);
    return find_intercept_page(req_, conn_);
  }
  proxy_args_texts saved_args_;
  text_list saved_links_;
  request_info req_;
  conn_state conn_;
};

TEST_F(InterceptPage, StatusPageByLastSegment) {
  const char* served[] = {
      "http://mordane.invalid/show-proxy-args",
      "http://MORDANE.invalid/x/show-proxy-argument",
      "http://mordane.invalid/show-proxy-arg",
  };
  for (const char* url : served) {
    SCOPED_TRACE(url);
    const auto page = intercept(url);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->starts_with("status-head\n"));
    EXPECT_TRUE(page->ends_with("status-tail\n"));
  }
}

// Only the proxy's own host gets its pages: on any other host a script of
// that site could read them as its own documents.
TEST_F(InterceptPage, OnlyOnTheProxysOwnHost) {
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
    EXPECT_EQ(names_the_proxy(get(host + "/")), c.answered);
    EXPECT_EQ(intercept(host + "/show-proxy-args").has_value(), c.answered);
    EXPECT_EQ(intercept(host + "/zq-blocked-url?a+b+c").has_value(), c.answered);
    EXPECT_EQ(intercept(host + "/zq-untrusted-url?a+b+c").has_value(), c.answered);
  }
  settings = saved;
}

// The documentation the status page links to: each directive of the
// configuration reader's table with its meaning and the value in force.
TEST_F(InterceptPage, ManualListsEveryDirectiveWithItsValue) {
  const auto saved = settings;
  settings.trustfile_name = "/etc/mordane/trust<file>";
  text_list_append(settings.added_headers, "X-One: 1");
  text_list_append(settings.added_headers, "X-Two: 2");
  settings.debug_flags = 5;
  configuration_directives = directive_table;  // as start-up names it
  const auto page = intercept("http://mordane.invalid/ht/en/zqw2man.html");
  settings = saved;
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->starts_with("HTTP/1.0 200 OK\nServer: ZQ/2.0.1\nContent-type: text/html\n\n"))
      << *page;
  for (const directive_row* row = directive_table; row->name != nullptr; ++row) {
    SCOPED_TRACE(row->name);
    ASSERT_NE(row->meaning, nullptr) << "a directive without its meaning";
    EXPECT_NE(page->find(std::string("<a name=\"") + row->name + "\"><strong>" + row->name +
                         "</strong></a></dt>\n<dd>" + html_escape(row->meaning)),
              std::string::npos);
  }
  EXPECT_NE(page->find("In force: <code>/etc/mordane/trust&lt;file&gt;</code>"), std::string::npos);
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
    EXPECT_EQ(req_.path, get(url).path);
  }
  request_info tunnel = request("CONNECT h.example:443 HTTP/1.0");
  EXPECT_FALSE(find_intercept_page(tunnel, conn_));
}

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
  EXPECT_EQ(*req_.path, "/zq-blocked-url");
}

TEST_F(InterceptPage, BlockedPageValuesFromTheLink) {
  struct row {
    const char* url;
    const char* request_for;
    const char* pattern;
    const char* cut_path;
  };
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
    EXPECT_NE(page->find(std::string("intercepted the request for ") + r.request_for + "\n"),
              std::string::npos);
    EXPECT_NE(page->find(std::string("in the blockfile: ") + r.pattern + "\n"), std::string::npos);
    EXPECT_EQ(*req_.path, r.cut_path);
  }
}

TEST_F(InterceptPage, UntrustedPageListsReferrersAndLinks) {
  conn_.trust_rules = rules_from(add_trust_line, {"+trusted.example", "~other.example", "+b.example/x"});
  text_list_append(settings.trust_info_links, "http://doc.example/a.html");
  text_list_append(settings.trust_info_links, "http://doc.example/b.html");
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
  EXPECT_NE(page->find("intercepted the request for undefined_host/undefined_path\n"), std::string::npos);
  EXPECT_TRUE(page->ends_with(
      "The referrer in this request was <strong>undefined</strong><br>\n"
      "<h3>The following referrers are trusted</h3>\n"
      "</body>\n"
      "</html>\n"));
  EXPECT_EQ(page->find("You can learn more"), std::string::npos);
}


// ---- indexed decisions against a plain walk ------------------------------------------

// Random rule files and requests drawn from small alphabets, so that many
// requests match several rules: the indexed decisions must name the same
// rule as a walk from the end of the file over every rule, each parsed again
// from its text and compared with pattern_matches_request.
class IndexedDecisions : public testing::Test {
 protected:
  template <typename T, std::size_t N>
  const T& pick(const T (&choices)[N]) {
    return choices[std::uniform_int_distribution<std::size_t>(0, N - 1)(random_)];
  }
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }

  std::string random_domain() {
    static const char* const parts[] = {"a", "b", "ab", "x", "com", "net", "A", "Ab", "*",
                                        "a*", "*b", "a*x", "\xc3\xa9", "\xc3\xa9*"};
    std::string domain;
    if (chance(5)) domain += ".";
    const int count = std::uniform_int_distribution<int>(0, 4)(random_);
    for (int i = 0; i < count; ++i) {
      if (i > 0) domain += chance(5) ? ".." : ".";
      domain += pick(parts);
    }
    return domain;
  }
  std::string random_pattern() {
    static const char* const ports[] = {"", "", "", ":80", ":81", ":0", ":81x"};
    static const char* const paths[] = {"",     "",     "",      "/",        "/a",   "/A/b",
                                        "/ab",  "/a.b", "/(a|b)", "/a*",     "/[ab]x", "/%41",
                                        "/\xc3\xa9", "/a+", "/a/b/c", "/a|b", "/ab?c",
                                        "/x\\.y",  "/a{2}", "/A+b", "/a(b)*", "/[Aa]"};
    return random_domain() + pick(ports) + pick(paths);
  }
  std::string random_line(rule_kind kind) {
    static const char* const block_prefixes[] = {"", "", "~"};
    static const char* const cookie_prefixes[] = {"", ">", "<", "~"};
    static const char* const trust_prefixes[] = {"", "~", "+"};
    static const char* const routes[] = {" . direct .", " 127.0.0.2:3128 . .",
                                         " . socks4 127.0.0.3:1080", " . socks4a ."};
    std::string pattern = random_pattern();
    if (pattern.empty()) pattern = "x";
    switch (kind) {
      case rule_kind::blocks: return pick(block_prefixes) + pattern + "\n";
      case rule_kind::cookies: return pick(cookie_prefixes) + pattern + "\n";
      case rule_kind::trusts: return pick(trust_prefixes) + pattern + "\n";
      default: return pattern + pick(routes) + "\n";
    }
  }
  request_info random_request() {
    static const char* const hosts[] = {"a", "b", "ab", "x", "com", "abx", "A", "axx", "bb",
                                        "\xc3\xa9", "\xc3\xa9t", "ba"};
    static const char* const ports[] = {"", "", ":80", ":81", ":8080"};
    static const char* const paths[] = {"/", "/a", "/ab/x", "/A/B", "/b", "/a.b", "/axb",
                                        "/%41", "/\xc3\xa9t", "/aa", "/a/b/c/d", "/(a|b)",
                                        "/ac", "/x.y", "/xy", "/aab", "/Ab", "/bx"};
    std::string host;
    const int count = std::uniform_int_distribution<int>(1, 5)(random_);
    for (int i = 0; i < count; ++i) host += (i > 0 ? "." : "") + std::string(pick(hosts));
    if (chance(5)) host += ".";
    const std::string authority = host + pick(ports);
    request_info req;
    if (chance(10))
      parse_request_line("CONNECT " + authority + (authority == host ? ":443" : "") + " HTTP/1.0",
                         req);
    else
      parse_request_line("GET http://" + authority + pick(paths) + " HTTP/1.0", req);
    return req;
  }

  // Every rule's pattern parsed again from its text, in file order.
  template <typename Rule>
  static std::vector<url_pattern> unpacked(const rule_file& version, const rule_vector<Rule>& rules) {
    std::vector<url_pattern> patterns;
    for (const Rule& rule : rules) patterns.push_back(unpack_pattern(version, rule.pattern));
    return patterns;
  }

  // The position of the last pattern that matches, by a plain walk over the
  // request in the spelling the decisions match it in.
  long walked(const std::vector<url_pattern>& patterns, const request_info& req) {
    const url_pattern host = split_domain(matching_host(*req.host));
    const std::string path = matching_path(*req.path);
    for (std::size_t i = patterns.size(); i > 0; --i)
      if (pattern_matches_request(patterns[i - 1], req.port, host, path)) {
        ++matched_;
        return static_cast<long>(i - 1);
      }
    return -1;
  }

  // One random file of kind, indexed after its first indexed_lines lines;
  // the rest is added after the index, as rules a plain walk must find.
  std::shared_ptr<rule_file> random_file(rule_kind kind, add_line_fn add, int lines,
                                         int indexed_lines) {
    auto version = std::make_shared<rule_file>();
    for (int i = 0; i < lines; ++i) {
      if (i == indexed_lines) index_rules(*version);
      const std::string line = random_line(kind);
      SCOPED_TRACE(line);
      EXPECT_EQ(add(*version, line), line_outcome::added);
    }
    if (indexed_lines >= lines) index_rules(*version);
    return version;
  }

  int random_size() {
    static const int sizes[] = {0, 1, 2, 5, 10, 30, 60, 200};
    return pick(sizes);
  }

  std::mt19937 random_{20261222};
  int compared_ = 0;
  int matched_ = 0;
};

TEST_F(IndexedDecisions, AgreeWithAWalkOverEveryRule) {
  for (int round = 0; round < 400; ++round) {
    const int lines = random_size();
    const int indexed = chance(80) ? lines : std::uniform_int_distribution<int>(0, lines)(random_);
    conn_state conn;
    auto blocks = random_file(rule_kind::blocks, add_block_line, lines, indexed);
    auto cookies = random_file(rule_kind::cookies, add_cookie_line, lines, indexed);
    auto trusts = random_file(rule_kind::trusts, add_trust_line, lines, indexed);
    auto forwards = random_file(rule_kind::forwards, add_forward_line, lines, indexed);
    conn.block_rules = blocks;
    conn.cookie_rules = cookies;
    conn.trust_rules = trusts;
    conn.forward_rules = forwards;
    const std::vector<url_pattern> block_patterns = unpacked(*blocks, blocks->blocks);
    const std::vector<url_pattern> cookie_patterns = unpacked(*cookies, cookies->cookies);
    const std::vector<url_pattern> trust_patterns = unpacked(*trusts, trusts->trusts);
    const std::vector<url_pattern> forward_patterns = unpacked(*forwards, forwards->forwards);
    for (int r = 0; r < 12; ++r) {
      const request_info req = random_request();
      ASSERT_TRUE(req.full_line.has_value());
      SCOPED_TRACE(*req.full_line + " against " + std::to_string(lines) + " lines, " +
                   std::to_string(indexed) + " indexed, round " + std::to_string(round));

      // The rules of random_file come one per line: rule i is line i + 1.
      const long block = walked(block_patterns, req);
      const block_decision decided = decide_block(req, conn);
      EXPECT_EQ(decided.rule ? static_cast<long>(decided.rule->line) : 0, block + 1);
      const std::optional<std::string> blocked = check_block_rules(req, conn);
      EXPECT_EQ(blocked.has_value(), block >= 0 && blocks->blocks[block].denies == 1);
      if (blocked) {
        EXPECT_NE(blocked->find(encode_by_table(url_code_table,
                                                stored_text(*blocks, blocks->blocks[block].pattern))),
                  std::string::npos);
      }

      const long cookie = walked(cookie_patterns, req);
      EXPECT_EQ(find_cookie_rule(req, conn), cookie >= 0 ? &cookies->cookies[cookie] : nullptr);

      const long trust = walked(trust_patterns, req);
      const trust_decision trusted = decide_trust(req, conn);
      if (trust >= 0) {
        EXPECT_EQ(trusted.basis, trust_basis::site_line);
        EXPECT_EQ(trusted.rule, &trusts->trusts[trust]);
        EXPECT_EQ(trusted.rule->line, static_cast<std::uint32_t>(trust + 1));
      }
      const bool untrusted = trust < 0 || trusts->trusts[trust].denies == 1;
      EXPECT_EQ(check_trust_rules(req, conn).has_value(), untrusted);

      const long forward = walked(forward_patterns, req);
      const gateway_proto* route =
          forward >= 0 ? &forwards->routes[forwards->forwards[forward].route] : &default_gateway;
      EXPECT_EQ(&choose_route(req, conn), route);
      const route_decision routed = decide_route(req, conn);
      EXPECT_EQ(routed.route, route);
      EXPECT_EQ(routed.rule ? static_cast<long>(routed.rule->line) : 0, forward + 1);
      ++compared_;
    }
  }
  // The alphabets are small enough that a request matches some rule of about
  // every other file: the walks above mostly had a rule to name.
  EXPECT_GE(matched_, compared_);
}

// Blocklists of random lines in every form, asked for random hosts: the
// indexed decision agrees with a walk over every domain of every list.
TEST_F(IndexedDecisions, BlocklistsAgreeWithAWalkOverEveryDomain) {
  static const char* const labels[] = {"a", "b", "ab", "x", "com", "A", "bb", "ba", "a-b", "1"};
  auto random_name = [&] {
    std::string name;
    const int count = std::uniform_int_distribution<int>(1, 4)(random_);
    for (int i = 0; i < count; ++i) name += (i > 0 ? "." : "") + std::string(pick(labels));
    if (chance(5)) name += ".";
    if (chance(3)) name += "*";
    return name;
  };
  auto random_list_line = [&] {
    switch (std::uniform_int_distribution<int>(0, 6)(random_)) {
      case 0: return "0.0.0.0 " + random_name() + "\n";
      case 1: return "::1\t" + random_name() + " " + random_name() + " # two\n";
      case 2: return "||" + random_name() + "^\n";
      case 3: return "||" + random_name() + "^$third-party\n";
      case 4: return "@@||" + random_name() + "^\n";
      case 5: return random_name() + "\r\n";
      default: return "! " + random_name() + "\n";
    }
  };
  for (int round = 0; round < 300; ++round) {
    conn_state conn;
    const int lists = std::uniform_int_distribution<int>(1, 3)(random_);
    for (int l = 0; l < lists; ++l) {
      auto list = std::make_shared<rule_file>();
      const int lines = random_size();
      const int indexed = chance(80) ? lines : std::uniform_int_distribution<int>(0, lines)(random_);
      for (int i = 0; i < lines; ++i) {
        if (i == indexed) index_rules(*list);
        const std::string line = random_list_line();
        SCOPED_TRACE(line);
        EXPECT_NE(add_blocklist_line(*list, line), line_outcome::fatal);
      }
      if (indexed >= lines) index_rules(*list);
      conn.block_lists.push_back(list);
    }
    for (int r = 0; r < 12; ++r) {
      // Hosts of the lists' own labels, so that many are listed.
      std::string name;
      const int count = std::uniform_int_distribution<int>(1, 5)(random_);
      for (int i = 0; i < count; ++i) name += (i > 0 ? "." : "") + std::string(pick(labels));
      if (chance(5)) name += ".";
      request_info req;
      if (chance(20))
        parse_request_line("CONNECT " + name + ":443 HTTP/1.0", req);
      else
        parse_request_line("GET http://" + name + "/p HTTP/1.0", req);
      ASSERT_TRUE(req.full_line.has_value());
      SCOPED_TRACE(*req.full_line + ", round " + std::to_string(round));
      // An exception anywhere lets the request through; otherwise the last
      // matching block line of the last list that has one names the domain.
      const url_pattern host = split_domain(*req.host);
      bool excepted = false;
      std::string deciding;
      for (const std::shared_ptr<const rule_file>& list : conn.block_lists) {
        std::string in_this_list;
        for (const block_rule& rule : list->blocks) {
          const url_pattern domain = split_domain(stored_text(*list, rule.pattern));
          if (!domain_matches(domain, host)) continue;
          if (rule.denies == 0) excepted = true;
          else in_this_list = stored_text(*list, rule.pattern);
        }
        if (!in_this_list.empty()) deciding = in_this_list;
      }
      const std::optional<std::string> blocked = check_block_rules(req, conn);
      ++compared_;
      if (excepted || !deciding.empty()) ++matched_;
      if (excepted || deciding.empty()) {
        EXPECT_FALSE(blocked.has_value()) << *blocked;
        continue;
      }
      ASSERT_TRUE(blocked.has_value()) << deciding;
      EXPECT_NE(blocked->find("+" + encode_by_table(url_code_table, deciding) + ">"),
                std::string::npos)
          << deciding << "\n" << *blocked;
    }
  }
  // Some list line decided a good part of the requests.
  EXPECT_GT(matched_, compared_ / 10) << matched_ << " of " << compared_;
}

}  // namespace
}  // namespace mordane
