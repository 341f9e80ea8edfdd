// filters/filters_test.cc: the per-request decisions, the refusal replies and
// the trustfile growth through trusted referrers.
#include "filters/filters.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>

#include "filters/pages.h"
#include "http/encode.h"
#include "http/parsers.h"
#include "rules/blocklist.h"
#include "tests/support/rules_support.h"
#include "tests/support/support.h"

namespace mordane {
namespace {

using support::get;
using support::request;
using support::rules_from;

using support::read_file;

// ---- matching --------------------------------------------------------------------

TEST(DomainMatches, ComparesPartsFromTheRight) {
  // host is split by split_domain as pattern is, so case, trailing dots and empty parts are
  // settled by the split and the compare sees two lists of parts.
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

// Each row is checked twice, once on the rule as the rule file stores it and once on the
// url_pattern unpacked from it. The decisions use the stored form, so a change to the packing that
// shifts a port, a part or the path shows up as one of the two disagreeing with the table.
TEST(PatternMatchesRequest, TestsPortDomainAndAnchoredPath) {
  struct row {
    const char* pattern;
    const char* request_line;
    bool matches;
  };
  // A rule without a port takes any port, while ":81" fails on a URL that falls back to its
  // default. The path is tied to its start and not its end, so "/ads" takes "/adsl" but not
  // "/x/ads". A CONNECT has an empty path: a rule with no path matches it, yet "example.com/" asks
  // for at least a "/" and does not.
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
    // The checks below index blocks[0], so a pattern the loader turned down has to end the test
    // here instead of reading past an empty vector.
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
  // check_block_rules returns the refusal itself, so a true result means blocked and a false one
  // means the request goes on.
  conn_state conn;
  // "/public/a" matches both lines and the later one, the "~" exception, decides. "/a" matches the
  // first line alone and is blocked. With no line matching at all, as for other.example, the
  // request passes.
  conn.block_rules = rules_from(add_block_line, {"example.com", "~example.com/public"});
  EXPECT_FALSE(check_block_rules(get("http://www.example.com/public/a"), conn));
  EXPECT_TRUE(check_block_rules(get("http://www.example.com/a"), conn));
  EXPECT_FALSE(check_block_rules(get("http://other.example/a"), conn));

  // The same two lines the other way round: "example.com" now stands last and covers everything
  // the exception covers, so the exception has no effect. Narrow exceptions therefore have to
  // follow the broad line they cut into.
  conn.block_rules = rules_from(add_block_line, {"~example.com/public", "example.com"});
  EXPECT_TRUE(check_block_rules(get("http://www.example.com/public/a"), conn));
  EXPECT_TRUE(check_block_rules(get("http://www.example.com/a"), conn));
}

TEST(DecideInspect, LastMatchingLineDecidesAndTildeNeverInspects) {
  conn_state conn;
  const request_info site = request("CONNECT www.example.com:443 HTTP/1.0");
  const request_info bank = request("CONNECT bank.example.com:443 HTTP/1.0");
  const request_info other_port = request("CONNECT www.example.com:8443 HTTP/1.0");
  const request_info elsewhere = request("CONNECT other.example:443 HTTP/1.0");
  EXPECT_FALSE(decide_inspect(site, conn));  // no inspectfile: nothing inspected

  conn.inspect_rules =
      rules_from(add_inspect_line, {"example.com:443", "~bank.example.com", "*.example.com:8443"});
  EXPECT_TRUE(inspected(decide_inspect(site, conn)));
  // Lines are counted from 1, and the decision hands back the rule itself, so an explanation can
  // name the line that decided as well as the verdict.
  EXPECT_EQ(decide_inspect(site, conn)->line, 1u);
  EXPECT_FALSE(inspected(decide_inspect(bank, conn)));
  EXPECT_EQ(decide_inspect(bank, conn)->line, 2u);  // the "~" line decided
  EXPECT_TRUE(inspected(decide_inspect(other_port, conn)));
  EXPECT_EQ(decide_inspect(elsewhere, conn), nullptr);

  // The order turned round: the inspecting line, last, wins for the bank too.
  conn.inspect_rules = rules_from(add_inspect_line, {"~bank.example.com", "example.com"});
  EXPECT_TRUE(inspected(decide_inspect(bank, conn)));
}

// A null version (no blockfile configured) and a version with no lines in it both let requests
// pass. For the trustfile these two cases differ: there an empty version refuses everything.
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
  // The eleven characters replaced are the end of the port, the separator, the encoded "/" and the
  // next separator. A tunnel has no path, so its two separators stand side by side: "%3A443++".
  expected.replace(expected.find("%3A443+%2F+"), 11, "%3A443++");
  EXPECT_EQ(*tunnel, expected);
}

// A blocklist version from lines as the loader reads them, indexed as a
// loaded one is.
std::shared_ptr<const rule_file> list_from(std::initializer_list<const char*> lines) {
  auto version = std::make_shared<rule_file>();
  // The newline is put back because the line readers are given lines with their ending, as they
  // come from a file.
  for (const char* line : lines) add_blocklist_line(*version, std::string(line) + "\n");
  // The index is built after the last line is in, as for a list loaded from disk. Lists that get
  // rules after this step, or skip it, have a test of their own below.
  index_rules(*version);
  return version;
}

// The pattern a blocked reply names in its link, or "" when the request passes.
std::string blocked_by(const request_info& req, const conn_state& conn) {
  const std::optional<std::string> reply = check_block_rules(req, conn);
  if (!reply) return "";
  const std::size_t link = reply->find("/zq-blocked-url?");
  EXPECT_NE(link, std::string::npos) << *reply;
  // The pattern is the third field: the inner find stops at the first "+" after the link's start,
  // the outer one at the second, and the pattern runs from there to the ">" that closes the tag.
  // For "?ads.example.com+%2Fbanner.gif+ads.example.com>" that gives "ads.example.com". This
  // counts raw "+" signs, so a URL with an unescaped "+" in its fields would break it.
  const std::size_t third = reply->find('+', reply->find('+', link) + 1) + 1;
  return percent_decode(reply->substr(third, reply->find('>', third) - third));
}

TEST(CheckBlockLists, ListedDomainsBlockTheirHostsAndThoseBelow) {
  conn_state conn;
  // One list mixes the accepted forms: a hosts-file line that lists two names after its address, a
  // "||name^" line with an option behind "$", an "@@" exception and a bare domain. The options and
  // upper case of the second line do not stop it from blocking, and the reply names it in lower
  // case.
  conn.block_lists = {list_from({"0.0.0.0 ads.example.com tracker.example", "||Metrics.Example.NET^$third-party",
                                 "@@||ok.ads.example.com^", "cdn.example.org"})};
  struct example {
    std::string url;
    std::string pattern;  // "" passes
  };
  // A listed domain covers itself and every host below it, on any port, since the host is looked
  // up part by part from the right. "x.y.ads.example.com" ends in the parts of "ads.example.com"
  // and is blocked. "ads.example.com.evil.example" ends in "evil.example" and only starts with the
  // listed name, so it passes.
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
  // The empty path of a tunnel leaves two "+" signs in a row, and the last field is the listed
  // domain, not the longer host that was asked for.
  EXPECT_NE(tunnel->find("/zq-blocked-url?x.ads.example.com%3A443++ads.example.com>"),
            std::string::npos)
      << *tunnel;
  EXPECT_FALSE(check_block_rules(request("CONNECT ok.ads.example.com:443 HTTP/1.0"), conn));
}

TEST(CheckBlockLists, TheBlockfileDecidesFirst) {
  conn_state conn;
  conn.block_lists = {list_from({"ads.example.com", "other.example"})};
  // The first blockfile line covers only part of a host that is listed whole, the second excepts a
  // listed host, and the third blocks a host no list has. Between them they show each way the two
  // sources can meet.
  conn.block_rules = rules_from(add_block_line, {"ads.example.com/banners", "~other.example", "x.example"});
  EXPECT_EQ(blocked_by(get("http://ads.example.com/banners/1.gif"), conn), "ads.example.com/banners");
  // No blockfile line matches "/other", so the question passes to the list, and the reply names
  // the list's bare domain instead of the blockfile's longer pattern.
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
  // Five block lines match x.ads.example.com over the two loaded lists. The last of them is
  // "example.com", so that one is named although "x.ads.example.com" is more exact: position
  // counts, not length. The null entry between the lists is stepped over.
  EXPECT_EQ(blocked_by(get("http://x.ads.example.com/"), conn), "example.com");
  EXPECT_EQ(blocked_by(get("http://ads.example.com/"), conn), "example.com");
  conn.block_lists = {list_from({"example.com", "x.ads.example.com", "ads.example.com"}),
                      list_from({"@@||y.example.com^"})};
  // Here the order inside one list settles it. All three lines match, "ads.example.com" stands
  // last and is named, though the line before it is the full host. The next host matches only
  // "example.com", and y.example.com is let through by an exception in the other list.
  EXPECT_EQ(blocked_by(get("http://x.ads.example.com/"), conn), "ads.example.com");
  EXPECT_EQ(blocked_by(get("http://a.b.example.com/"), conn), "example.com");
  EXPECT_EQ(blocked_by(get("http://y.example.com/"), conn), "");
  conn.block_lists.clear();
  EXPECT_EQ(blocked_by(get("http://ads.example.com/"), conn), "");
}

// An index covers the rules present when it was built. Lookup must also reach those added later,
// blocking lines and exceptions alike, or a list that grows would silently lose its newest lines.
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
  // The indexed line "a.example" blocks this host and the exception added after the index frees
  // it, so the two halves of the version are weighed together and not one instead of the other.
  EXPECT_EQ(blocked_by(get("http://x.a.example/"), conn), "");
  // Never indexed at all.
  auto plain = std::make_shared<rule_file>();
  // With no call to index_rules the whole list counts as rules added later, and a host below the
  // listed domain is still found.
  add_blocklist_line(*plain, "c.example\n");
  conn.block_lists = {plain};
  EXPECT_EQ(blocked_by(get("http://www.c.example/"), conn), "c.example");
}

TEST(FindCookieRule, LineNearestTheEndOfTheFileDecides) {
  conn_state conn;
  EXPECT_EQ(find_cookie_rule(get("http://www.example.com/"), conn), nullptr);

  // send_ok and accept_ok of the rule that decides; -1: no rule matches.
  struct decided { const char* url; int send_ok; int accept_ok; };
  // The lambda reads conn through its reference, so the rule file can be swapped between two calls
  // and the next table is tested against the new one.
  const auto check = [&conn](std::initializer_list<decided> cases) {
    for (const decided& c : cases) {
      SCOPED_TRACE(c.url);
      const cookie_rule* rule = find_cookie_rule(get(c.url), conn);
      if (c.send_ok < 0) {
        EXPECT_EQ(rule, nullptr);
        // A row that expects no rule ends here, before the checks below that read through the
        // pointer.
        continue;
      }
      // A fatal failure leaves the lambda and not the test: the remaining rows of this call are
      // skipped, and the calls after it still run.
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
  // The addresses are compared, since the fallback is the default_gateway object itself and not a
  // rule that happens to have the same fields.
  EXPECT_EQ(&choose_route(get("http://www.example.com/"), conn), &default_gateway);

  // The route chosen; proto_name nullptr: the default gateway itself.
  struct chosen {
    // A null parent_host or socks_host leaves that half of the route unchecked, together with its
    // port. A row therefore states only the fields its rule line is about.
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
  // In a short form the last number fills all the bytes that are left: "127.1" puts 1 into three
  // bytes, "10.1" gives 10.0.0.1. 2130706433 is 0x7f000001, the same four bytes. 4294967296 is
  // 2^32 and no longer fits, 256 does not fit one byte, and "08" is not octal, so these stay
  // names. In IPv6 the first of two equal zero runs is shortened and a single zero group is kept.
  // "[::7f00:1]" lacks the ffff group, so it is not a mapped address and keeps its brackets.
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
      // IPv6 in brackets: the RFC 5952 form, or the dotted quad a mapped one reaches.
      {"[::1]", "[::1]"},             {"[0:0:0:0:0:0:0:1]", "[::1]"},
      {"[0::01]", "[::1]"},           {"[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},
      {"[2001:db8:0:1:1:1:1:1]", "[2001:db8:0:1:1:1:1:1]"},
      {"[::ffff:127.0.0.1]", "127.0.0.1"}, {"[::FFFF:7f00:1]", "127.0.0.1"},
      {"[::]", "[::]"},               {"[::7f00:1]", "[::127.0.0.1]"},
      {"[127.0.0.1]", std::nullopt},  {"[example.com]", std::nullopt},
      {"[::1", std::nullopt},         {"[fe80::1%25lo]", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.host);
    EXPECT_EQ(numeric_host(r.host), r.dotted);
    // Where numeric_host gives nothing, matching_host has to return the text as it came, which
    // includes the empty host and malformed brackets such as "[::1".
    EXPECT_EQ(matching_host(r.host), r.dotted.value_or(r.host));
  }
}

TEST(MatchingPath, DotSegmentsAndEscapesOfUnreservedCharacters) {
  struct row {
    const char* path;
    const char* matched;
  };
  // Going up from the root stays at the root, and a "." or ".." at the end leaves the slash of its
  // folder. "/%25%36%31" becomes "/%2561": the escaped "%" is not an unreserved character and
  // stays, while "6" and "1" are decoded. An escaped "?" does not start a query, so in
  // "/a%3fb/../c" the whole first segment is dropped.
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
    // Running the function on its own result must change nothing. If "%25" were decoded, "/%2561"
    // would turn into "/%61" and then "/a", and a path would match different rules depending on
    // how often it had been normalised.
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
      // The IPv6 addresses that are 127.0.0.1.
      "http://[::ffff:127.0.0.1]/ads/x", "http://[::FFFF:7F00:1]/ads/x",
      "http://[0:0:0:0:0:ffff:127.0.0.1]:80/ads/x",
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
    // The middle field is built from req.path, the path as it arrived, while the match was made on
    // the normal form. The last field is the same for every spelling because it is the rule's own
    // pattern.
    EXPECT_NE(reply->find("+" + encode_by_table(url_code_table, *req.path) + "+127.0.0.1%2Fads%2F>"),
              std::string::npos)
        << *reply;
    const cookie_rule* cookie = find_cookie_rule(req, conn);
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(cookie->accept_ok, 0);
    EXPECT_EQ(choose_route(req, conn).parent_host, std::optional<std::string>("parent.example"));
  }
  for (const char* url : {"http://127.0.0.2/ads/x", "http://127.0.0.1/x/ads", "http://127.0.0.1/%2561ds/x",
                          "http://127.0.0.1/x?/../ads/x", "http://[::1]/ads/x",
                          "http://[::127.0.0.1]/ads/x"}) {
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
    // settings is shared by the whole test program, so the name is kept here and put back in
    // TearDown. A test that changes it again, as the one with the missing folder does, is covered
    // by the same restore.
    saved_name_ = settings.trustfile_name;
    settings.trustfile_name = path_;
  }
  void TearDown() override {
    settings.trustfile_name = saved_name_;
  }
  // Writes the lines to the file and gives conn the version read from them.
  void use_trustfile(std::initializer_list<const char*> lines) {
    // The file is overwritten and the version is built from the same lines, not by reading the
    // file. After that the two live apart: a line appended to the file does not reach
    // conn_.trust_rules until a test loads it.
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\n";
    std::ofstream(path_, std::ios::binary) << text;
    conn_.trust_rules = rules_from(add_trust_line, lines);
  }
  // The decision, then what request processing does once the server is
  // reached: the site a trusted referrer led to is appended.
  std::optional<std::string> decide(const std::string& url, std::optional<std::string> referrer) {
    // The referrer is the whole header line, "Referer: " included, or nullopt when the request had
    // none. It is set on each call, so nothing is left over from the request before.
    conn_.referrer_line = std::move(referrer);
    std::optional<std::string> reply = check_trust_rules(get(url), conn_);
    // The append runs after a refusal too. No site line is waiting then and the file stays as it
    // is, which the tests on refused requests check by its size.
    append_trusted_site(conn_);
    return reply;
  }
  // original_size is the length of the file before the request, so the result is just what was
  // added. substr throws if the file has become shorter, so a rewrite in place of an append would
  // not go unnoticed there.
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
  // Only a "/~name/" at the very start of the path narrows the line to one user. Without the
  // closing slash, or with "/x" before it, the whole site is written. A port other than the
  // default is kept. The path of a pattern is read as an expression, so "(", ".", "+" and "|" in
  // the name get a backslash, or the line would match other names or fail to load.
  const row rows[] = {
      {"http://home.example/~bob/pics/x.gif", "~home.example/~bob/\n"},
      {"http://home.example/~bob", "~home.example\n"},
      {"http://home.example:8080/x/~bob/", "~home.example:8080\n"},
      {"http://home.example/~b(ob/x", "~home.example/~b\\(ob/\n"},
      {"http://home.example/~a.b+c|d/x", "~home.example/~a\\.b\\+c\\|d/\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    // The size is taken anew for each row, because the row before has made the file longer.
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
  // getline drops the newline that add_trust_line is given elsewhere, so it is added again. The
  // file still starts with "+trusted.example", which has to load along with the two appended
  // lines.
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    ASSERT_EQ(add_trust_line(*reloaded, line + "\n"), line_outcome::added);
  }
  conn_.trust_rules = reloaded;
  // No referrer is given from here on, so the "+" line cannot help and the appended "~" lines
  // alone decide.
  EXPECT_FALSE(decide("http://home.example/~b(ob/y", std::nullopt));
  EXPECT_FALSE(decide("http://home.example/~a.b/y", std::nullopt));
  // "~axb" is what an unescaped dot in "~a.b" would also match. The refusal shows that the
  // backslash survived both the write and the reload.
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
    // The referrer is trusted, so each request passes. What is dropped is the memory of it: the
    // next visit needs a trusted referrer again. One size taken before the loop is enough, as the
    // file must not grow for any of these.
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
  // decide() takes a URL, and a CONNECT line is not one, so this test makes the two calls itself
  // in the order request processing uses.
  for (const char* line : {"CONNECT x/(:443 HTTP/1.0", "CONNECT x/y:443 HTTP/1.0"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(check_trust_rules(request(line), conn_));
    append_trusted_site(conn_);
  }
  EXPECT_EQ(appended(size), "");
  // The same connection with a plain authority does get its line, with the port since 443 is not
  // the default. It is the slash that stops the append, not the method.
  EXPECT_FALSE(check_trust_rules(request("CONNECT new.example:443 HTTP/1.0"), conn_));
  append_trusted_site(conn_);
  EXPECT_EQ(appended(size), "~new.example:443\n");
}

TEST_F(TrustDecision, LongestLineThatStillLoadsIsAppended) {
  use_trustfile({"+trusted.example"});
  // The count works out to 5119 - 1 - 12 - 1 - 3 = 5102 letters, one fewer than the 5103 of the
  // directory that is turned down above. The two tests together fix the limit to the byte.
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
  // A request with no Referer still fills the third field, with the word "undefined", so the link
  // keeps its three parts.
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
    // The blank after "Referer:" is encoded as "+" by the table, but "+" also parts the fields of
    // the link. The reply writes "%20" there, so the expected text is changed the same way. One
    // replacement is enough because these headers hold at most one blank; "Referer:" alone has
    // none and is left as it is.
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
  // Both the path and the referrer hold a "+" of their own, and the referrer two blanks. Were
  // either written raw, the page would cut the fields in the wrong place or show blanks where the
  // plus signs were.
  const auto refused = decide("http://new.example/a?c+d", "Referer: http://x.example/p q+r");
  ASSERT_TRUE(refused);
  // The 8 is the length of "<a href=". The address stands without quotes, so it ends at the ">" of
  // the tag.
  const std::size_t start = refused->find("<a href=") + 8;
  const std::string link = refused->substr(start, refused->find('>', start) - start);
  request_info followed = get(link);
  // A fresh connection without rules or referrer: whatever the page shows about the refused
  // request can have come only through the link.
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
  // The plain line matches the site, so the decision rests on it and the referrer is not asked.
  // Referrers count only for sites that no line mentions.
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
  // "/x/../%6Fk/page" becomes "/ok/page", which starts with the "/ok" of the trusted line. In the
  // next call "/x/ok" holds it further along and is refused.
  EXPECT_FALSE(decide("http://new.example/", "Referer: http://127.0.0.1/x/../%6Fk/page"));
  EXPECT_TRUE(decide("http://new.example/", "Referer: http://127.0.0.1/x/ok"));
  // The same site is written twice because conn_ still holds the version from before the first
  // append, in which new.example is unlisted. The "once" of append_trusted_site is per request,
  // not per site.
  EXPECT_EQ(appended(size), "~new.example\n~new.example\n");
  // A user directory written with an escape is still that user's.
  EXPECT_FALSE(decide("http://home.example/%7Ebob/./pics/x.gif", "Referer: http://127.0.0.1/ok"));
  EXPECT_EQ(appended(size), "~new.example\n~new.example\n~home.example/~bob/\n");
}

// An IPv6 pattern is read in the form requests are compared in, however it
// is written, and so is an appended IPv6 site.
TEST(OneSpelling, Ipv6PatternsMatchEverySpellingOfTheirAddress) {
  conn_state conn;
  // The first pattern is kept as "[2001:db8::1]" with port 8080, and its path ignores case, so
  // "/ADS" matches. The second has no port and takes port 81 as well.
  conn.block_rules = rules_from(add_block_line, {"[2001:DB8:0:0::1]:8080/ads", "[::2]"});
  for (const char* url : {"http://[2001:db8::1]:8080/ads/x", "http://[2001:0db8:0::0:1]:8080/ADS",
                          "http://[::2]/", "http://[0:0::2]:81/x"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(check_block_rules(get(url), conn));
  }
  // These differ from the patterns in one thing each: the missing port 8080, a last group moved
  // one place to the left, another address, and an IPv4 address whose bytes equal those of "[::2]"
  // without being the same host.
  for (const char* url : {"http://[2001:db8::1]/ads/x", "http://[2001:db8::1:0]:8080/ads",
                          "http://[::3]/", "http://0.0.0.2/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(check_block_rules(get(url), conn));
  }
}

TEST_F(TrustDecision, Ipv6SiteIsAppendedInItsOneForm) {
  use_trustfile({"+ref.example"});
  const std::size_t size = read_file(path_).size();
  EXPECT_FALSE(decide("http://[2001:DB8:0::5]:8080/a", "Referer: http://ref.example/"));
  EXPECT_EQ(appended(size), "~[2001:db8::5]:8080\n");
  // The appended line reads back as that site and no other.
  use_trustfile({"~[2001:db8::5]:8080"});
  // With no referrer, the request can pass only through the line just loaded, here met by the
  // address written out in full.
  EXPECT_FALSE(decide("http://[2001:db8:0:0:0:0:0:5]:8080/b", std::nullopt));
  EXPECT_TRUE(decide("http://[2001:db8::6]:8080/b", std::nullopt));
}

TEST_F(TrustDecision, LineNearestTheEndOfTheFileDecides) {
  use_trustfile({"example.com", "~www.example.com"});
  EXPECT_FALSE(decide("http://www.example.com/", std::nullopt));
  // a.example.com is not covered by the "~" line, so the broader line that refuses is the one left
  // to decide.
  EXPECT_TRUE(decide("http://a.example.com/", std::nullopt));
  use_trustfile({"~www.example.com", "example.com"});
  EXPECT_TRUE(decide("http://www.example.com/", std::nullopt));
}

TEST_F(TrustDecision, EmptyTrustfileRefusesEverything) {
  use_trustfile({});
  // A trustfile with no lines has no "+" line either, so there is no referrer that could vouch for
  // a site.
  EXPECT_TRUE(decide("http://new.example/", "Referer: http://trusted.example/page"));
  EXPECT_EQ(read_file(path_), "");
}

TEST_F(TrustDecision, EverythingTrustedWithoutTrustfile) {
  // A null version stands for no trustfile configured, and that turns the check off instead of
  // refusing.
  conn_.trust_rules = nullptr;
  EXPECT_FALSE(decide("http://new.example/", std::nullopt));
}

TEST_F(TrustDecision, UnwritableTrustfileStillLetsTheRequestThrough) {
  use_trustfile({"+trusted.example"});
  // The folder does not exist, so opening the file for appending fails while the decision, taken
  // from the version in memory, is unaffected.
  settings.trustfile_name = dir_ + "/missing/trustfile";
  // The label and the stream are globals that other tests log through. Both are kept and put back
  // before the text is compared, so a mismatch cannot leave the log pointing at a closed stream.
  const std::string saved_label = program_label;
  FILE* const saved_stream = log_stream;
  char* text = nullptr;
  std::size_t size = 0;
  log_stream = open_memstream(&text, &size);
  ASSERT_NE(log_stream, nullptr);
  program_label = "mordane";
  EXPECT_FALSE(decide("http://new.example/", "Referer: http://trusted.example/page"));
  // open_memstream brings text and size up to date on a flush or a close, so the stream is closed
  // before either is read. The buffer then belongs to the test, which frees it at the end.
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
  // The decision leaves the finished line, newline included, on the connection. The file is still
  // unchanged at this point.
  EXPECT_EQ(conn_.trusted_site_line, std::optional<std::string>("~new.example\n"));
  EXPECT_EQ(appended(size), "");
  append_trusted_site(conn_);
  // The first call used up the waiting line, so the second finds nothing to write. This lets a
  // request that opens more than one connection call it each time without adding duplicates.
  append_trusted_site(conn_);
  EXPECT_EQ(appended(size), "~new.example\n");
  EXPECT_FALSE(conn_.trusted_site_line);
}

// The line a trusted referrer earns for the request, or nullopt.
std::optional<std::string> earned_line(const request_info& req) {
  conn_state conn;
  conn.trust_rules = rules_from(add_trust_line, {"+trusted.example"});
  conn.referrer_line = "Referer: http://trusted.example/";
  // decide_trust takes the connection as const and reports the line in its result, so this helper
  // needs no trustfile on disk and leaves nothing behind to append.
  const trust_decision decision = decide_trust(req, conn);
  EXPECT_TRUE(decision.trusted);
  // A request passed on its referrer either earns a line or carries the reason why not, never both
  // and never neither. An explanation can rely on one of the two being there.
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
    // may_trust_whole_site must agree with the earned line on every row. In this table the host
    // alone makes the difference, so the two answers cannot part for another reason such as an
    // overlong line.
    EXPECT_EQ(may_trust_whole_site(*req.host), r.line != nullptr);
  }
  // Tunnels go through the same test of the host, and the port in the authority does not make a
  // public suffix count as one site.
  EXPECT_FALSE(earned_line(request("CONNECT co.uk:443 HTTP/1.0")));
  EXPECT_EQ(earned_line(request("CONNECT a.co.uk:443 HTTP/1.0")),
            std::optional<std::string>("~a.co.uk:443\n"));
}

}  // namespace
}  // namespace mordane
