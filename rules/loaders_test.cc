// rules/loaders_test.cc: URL patterns, the four rule-file formats, loading and
// reloading of versions (blocklists too), and reclaiming.
#include "rules/loaders.h"
#include "rules/status.h"

#include "http/encode.h"
#include "tests/support/captured_log.h"
#include "tests/support/rules_support.h"
#include "tests/support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mordane {
namespace {

using support::captured_log;

using support::reset_state;

// A rule_file holding the rules of one line.
struct one_line {
  rule_file version;
  line_outcome outcome;
};

// ---- URL patterns -------------------------------------------------------------

TEST(SplitDomain, LowerCasesAndDropsEmptyParts) {
  struct example {
    std::string domain;
    std::vector<std::string> parts;
  };
  // The row built from seven bytes holds a NUL after "a.b" and yields only a and b, so splitting
  // stops at the NUL. The accented name comes back byte for byte: only ASCII letters are lowered.
  // An empty domain, or one of dots alone, gives no parts at all.
  const example cases[] = {
      {"Www.Example.COM", {"www", "example", "com"}},
      {".example.com", {"example", "com"}},
      {"example.com.", {"example", "com"}},
      {"a..b", {"a", "b"}},
      {"AD*.Example", {"ad*", "example"}},
      {"", {}},
      {"...", {}},
      {std::string("a.b\0c.d", 7), {"a", "b"}},
      {"\xC3\x89t\xC3\xA9.example", {"\xC3\x89t\xC3\xA9", "example"}},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(split_domain(c.domain).domain_parts, c.parts);
  }
}

TEST(SplitDomain, KeepsEveryPartOfAHugeDomain) {
  std::string domain = "x";
  // One leading x and 20000 appended parts make the 20001 expected below, so any fixed limit on
  // the number of parts would show as a smaller count or a wrong last part.
  for (int i = 0; i < 20000; ++i) domain += ".p";
  const url_pattern split = split_domain(domain);
  ASSERT_EQ(split.domain_parts.size(), 20001u);
  EXPECT_EQ(split.domain_parts.front(), "x");
  EXPECT_EQ(split.domain_parts.back(), "p");
  EXPECT_TRUE(split_domain(std::string(100000, '.')).domain_parts.empty());
}

// The pattern must already hold a compiled path_regex, because regexec gets the bare pointer. No
// match positions are asked for, and a return of 0 means the path matched.
bool path_matches(const url_pattern& pattern, const char* path) {
  return regexec(pattern.path_regex.get(), path, 0, nullptr, 0) == 0;
}

// The path is tied to the start of the request path but not to its end: "/Banner" takes
// "/banners/1.gif" and refuses "/x/banner". One record serves all three parses, so each parse has
// to replace what the one before it left.
TEST(ParseUrlPattern, CompilesAnchoredCaseInsensitivePaths) {
  url_pattern pattern;
  ASSERT_TRUE(parse_url_pattern("ads.example/Banner", &pattern));
  ASSERT_TRUE(pattern.path_regex);
  EXPECT_TRUE(path_matches(pattern, "/banners/1.gif"));
  EXPECT_TRUE(path_matches(pattern, "/BANNER"));
  EXPECT_FALSE(path_matches(pattern, "/x/banner"));

  // The closing slash belongs to the expression. In "/adverts/" the group takes "ad", the optional
  // s takes nothing, and the next character is v where a slash is required, so there is no match.
  ASSERT_TRUE(parse_url_pattern("/(ad|promo)s?/", &pattern));
  EXPECT_TRUE(path_matches(pattern, "/promos/x"));
  EXPECT_TRUE(path_matches(pattern, "/ad/"));
  EXPECT_FALSE(path_matches(pattern, "/adverts/"));

  // Reused for a pattern without a path, the record forgets the old one.
  ASSERT_TRUE(parse_url_pattern("ads.example", &pattern));
  EXPECT_FALSE(pattern.path_text.has_value());
  EXPECT_FALSE(pattern.path_regex);
}

TEST(ParseUrlPattern, RefusesPathsThatDoNotCompile) {
  // Each path is malformed in its own way: a group opened at the very end, an outer group left
  // open around a closed one, a range that runs backwards, and a repeat count whose minimum
  // exceeds its maximum.
  const char* const paths[] = {"a.example/(", "/((a)", "/[z-a]", "/x{2,1}"};
  for (const char* text : paths) {
    SCOPED_TRACE(text);
    captured_log log;
    url_pattern pattern;
    // Clearing errno first proves that the EINVAL checked below was set by this call and not left
    // over from an earlier pass of the loop.
    errno = 0;
    EXPECT_FALSE(parse_url_pattern(text, &pattern));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(pattern.path_regex);
    const std::string expected = std::string("mordane: error compiling ") + text + ": ";
    const std::string text = log.text();
    EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
  }
}

// ---- the blockfile, cookiefile and trustfile formats ---------------------------

using support::expect_pattern;
using support::expected_pattern;

// Blanks vanish wherever they stand, not just at the ends: " ads . example / x y " is stored as
// "ads.example/xy". A carriage return ends the line like a newline does, so
// "ads.example\rtrailing" keeps just the host. One leading "~" is taken off as the prefix and a
// second one stays in the domain.
TEST(BlockLines, ParsePatternsAndPrefixes) {
  struct example {
    expected_pattern pattern;
    // This is 1 for a plain line and 0 for a line that starts with "~". A "+" is no prefix in this
    // format, so "+x.example" is a denying rule for a domain that begins with a plus sign.
    int denies;
  };
  // The columns of a pattern are the line, the stored text, the domain, the port and the path. A
  // colon counts as a port separator only before the first slash, so "ads.example/a:b" has port 0.
  // The port is read as far as its digits go: "abc" gives 0, "12ab" gives 12, and a number too
  // large for an int stops at 2147483647 instead of wrapping round.
  const example cases[] = {
      {{"ads.example\n", "ads.example", "ads.example", 0, nullptr}, 1},
      {{"~ads.example/ok/\n", "ads.example/ok/", "ads.example", 0, "/ok/"}, 0},
      {{" ads . example / x y \n", "ads.example/xy", "ads.example", 0, "/xy"}, 1},
      {{"ads.example:81\n", "ads.example:81", "ads.example", 81, nullptr}, 1},
      {{"ads.example/a:b\n", "ads.example/a:b", "ads.example", 0, "/a:b"}, 1},
      {{"ads.example:8080/x:1\n", "ads.example:8080/x:1", "ads.example", 8080, "/x:1"}, 1},
      {{"/banner\n", "/banner", "", 0, "/banner"}, 1},
      {{":81\n", ":81", "", 81, nullptr}, 1},
      {{"ads.example:abc\n", "ads.example:abc", "ads.example", 0, nullptr}, 1},
      {{"ads.example:12ab\n", "ads.example:12ab", "ads.example", 12, nullptr}, 1},
      {{"ads.example:99999999999999\n", "ads.example:99999999999999", "ads.example", 2147483647,
        nullptr},
       1},
      {{"ads.example/p # a comment\n", "ads.example/p", "ads.example", 0, "/p"}, 1},
      {{"\tads.example\r\n", "ads.example", "ads.example", 0, nullptr}, 1},
      {{"ads.example\rtrailing\n", "ads.example", "ads.example", 0, nullptr}, 1},
      {{"~~x.example\n", "~x.example", "~x.example", 0, nullptr}, 0},
      {{"+x.example\n", "+x.example", "+x.example", 0, nullptr}, 1},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.pattern.line);
    rule_file version;
    ASSERT_EQ(add_block_line(version, c.pattern.line), line_outcome::added);
    ASSERT_EQ(version.blocks.size(), 1u);
    expect_pattern(version, version.blocks[0].pattern, c.pattern);
    EXPECT_EQ(version.blocks[0].denies, c.denies);
  }
}

// An exception for a domain does not replace or merge with the earlier rule for it. Both stay as
// entries of their own in the order of the file, and the "~" survives only as denies being 0, not
// in the stored text.
TEST(BlockLines, KeepRulesInFileOrder) {
  rule_file version;
  ASSERT_EQ(add_block_line(version, "ads.example\n"), line_outcome::added);
  ASSERT_EQ(add_block_line(version, "~ads.example/ok/\n"), line_outcome::added);
  ASSERT_EQ(version.blocks.size(), 2u);
  EXPECT_EQ(version.blocks[0].denies, 1);
  EXPECT_EQ(version.blocks[1].denies, 0);
  EXPECT_EQ(stored_text(version, version.blocks[1].pattern), "ads.example/ok/");
}

// Lines that add nothing, in every format that strips blanks.
TEST(RuleLines, SkipEmptyCommentAndPrefixOnlyLines) {
  using add_fn = line_outcome (*)(rule_file&, std::string_view);
  struct format {
    const char* name;
    // The line parsers share one signature, which lets a single loop drive all of these formats
    // through a function pointer.
    add_fn add;
    std::vector<const char*> lines;
  };
  // A prefix with nothing behind it, once blanks and comment are gone, is skipped and not taken as
  // a rule with an empty pattern. Such a rule would carry no domain, port or path to narrow it.
  const format formats[] = {
      {"blockfile", add_block_line, {"\n", "\r\n", "# c\n", "  \t \v\f\n", "  # x\n", "~\n", " ~ \n"}},
      {"cookiefile", add_cookie_line, {"\n", "# c\n", "   \n", ">\n", "<\n", "~\n", "> # x\n"}},
      {"trustfile", add_trust_line, {"\n", "# c\n", "   \n", "+\n", "~\n", " + # x\n"}},
      {"inspectfile", add_inspect_line, {"\n", "# c\n", "   \n", "~\n", " ~ # x\n"}},
  };
  for (const format& f : formats) {
    for (const char* line : f.lines) {
      SCOPED_TRACE(std::string(f.name) + ": " + line);
      rule_file version;
      EXPECT_EQ(f.add(version, line), line_outcome::skipped);
      EXPECT_TRUE(version.blocks.empty());
      EXPECT_TRUE(version.cookies.empty());
      EXPECT_TRUE(version.trusts.empty());
      EXPECT_TRUE(version.trusted_referrers.empty());
      // A skipped line still goes into the listing, escaped and closed with "<br>". The text of a
      // line is later found there by its number, so leaving out skipped lines would shift the
      // numbers of all lines after them.
      EXPECT_EQ(std::string_view(version.listing), encode_by_table(html_code_table, line) + "<br>");
    }
  }
}

TEST(RuleLines, LinesWithoutLineEndAreFatal) {
  using add_fn = line_outcome (*)(rule_file&, std::string_view);
  const add_fn formats[] = {add_block_line, add_cookie_line, add_trust_line, add_forward_line,
                            add_inspect_line};
  // A missing line end is fatal even for an empty string or a comment, which would be skipped if
  // they ended properly. The 5119 characters are one more than the longest line a rule file may
  // have, which is what a line cut off by a full read looks like.
  const std::string lines[] = {
      "ads.example",
      "# only a comment",
      "",
      std::string(5119, 'a'),
      std::string("ads.example\0\n", 13),  // the NUL hides the line end
  };
  for (const add_fn add : formats) {
    for (const std::string& line : lines) {
      SCOPED_TRACE(line.substr(0, 40));
      rule_file version;
      errno = 0;
      EXPECT_EQ(add(version, line), line_outcome::fatal);
      EXPECT_EQ(errno, EINVAL);
      // A fatal line must leave the version as it was, so that no rule built from half a line can
      // be found in it.
      EXPECT_TRUE(version.blocks.empty() && version.cookies.empty() && version.trusts.empty() &&
                  version.forwards.empty());
    }
  }
}

TEST(RuleLines, InspectLinesNameHostsTheAuthorityMayVouchFor) {
  captured_log log;
  // The authority of these cases permits example.test and what is below it.
  inspect_domain_permitted = [](std::string_view domain) {
    // The dot in ".example.test" matters: without it a name such as "otherexample.test" would
    // count as lying below example.test.
    return domain == "example.test" || domain.ends_with(".example.test");
  };
  struct inspect_case {
    const char* line;
    line_outcome outcome;
    // The expected denies value of the rule: 1 for a host to inspect, 0 for one exempted with "~".
    int inspects;  // with added
  };
  // A line must name a host and nothing beyond an optional port. ":443" has no host, and a path is
  // refused even after "~", although "~" otherwise lifts the check of the name.
  const inspect_case cases[] = {
      {"example.test\n", line_outcome::added, 1},
      {"www.example.test:8443\n", line_outcome::added, 1},
      {"~other.test\n", line_outcome::added, 0},  // a "~" line may name any host
      {"~other.test/x\n", line_outcome::fatal, 0},
      {"other.test\n", line_outcome::fatal, 0},
      {"example.test/login\n", line_outcome::fatal, 0},
      {":443\n", line_outcome::fatal, 0},
  };
  for (const inspect_case& c : cases) {
    SCOPED_TRACE(c.line);
    rule_file version;
    errno = 0;
    EXPECT_EQ(add_inspect_line(version, c.line), c.outcome);
    if (c.outcome == line_outcome::added) {
      ASSERT_EQ(version.blocks.size(), 1u);
      EXPECT_EQ(version.blocks[0].denies, c.inspects);
      EXPECT_EQ(version.blocks[0].line, 1u);
    } else {
      EXPECT_EQ(errno, EINVAL);
      EXPECT_TRUE(version.blocks.empty());
    }
  }
  // The hook is a global, so it has to be cleared here or later tests would parse under this one's
  // restriction. With no hook set, the same "other.test" line that was fatal above is added.
  inspect_domain_permitted = nullptr;
  rule_file open;
  EXPECT_EQ(add_inspect_line(open, "other.test\n"), line_outcome::added);
  EXPECT_NE(log.text().find("inspectfile line 1: 'other.test' is outside the names"),
            std::string::npos)
      << log.text();
}

TEST(RuleLines, StrangeLinesNeitherCrashNorAddHalfRules) {
  captured_log log;
  std::string dots = "a";
  // The initial "a" and 2500 repeats of ".b" make the 2501 parts that are counted at the end of
  // the test.
  for (int i = 0; i < 2500; ++i) dots += ".b";
  dots += "\n";
  const std::string nested = std::string(2500, '(') + std::string(2500, ')');
  struct example {
    std::string line;
    line_outcome outcome;
  };
  // Unclosed opening parentheses are fatal, while surplus closing ones compile. The last two rows
  // differ in what follows the backslash: in the first it escapes a slash, in the second it comes
  // last and escapes the parenthesis that the parser adds to close its own group, so that group
  // stays open.
  const example cases[] = {
      {std::string(100000, 'x') + "\n", line_outcome::added},
      {dots, line_outcome::added},
      {std::string(3000, '.') + "\n", line_outcome::added},
      {"a.example/" + nested + "\n", line_outcome::added},
      {"a.example/" + std::string(2500, '(') + "\n", line_outcome::fatal},
      {"a.example/" + std::string(2500, ')') + "\n", line_outcome::added},
      {std::string("\x01\x02\xff\xfe::/\\//\n"), line_outcome::added},
      {std::string("\x01\x02\xff\xfe::/\\\n"), line_outcome::fatal},  // "^(/\)"
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    rule_file version;
    EXPECT_EQ(add_block_line(version, c.line), c.outcome);
    EXPECT_EQ(version.blocks.size(), c.outcome == line_outcome::added ? 1u : 0u);
  }
  rule_file version;
  ASSERT_EQ(add_block_line(version, dots), line_outcome::added);
  // The stored pattern is compact, and unpack_pattern has to restore every domain part from it,
  // even for thousands of them.
  EXPECT_EQ(unpack_pattern(version, version.blocks[0].pattern).domain_parts.size(), 2501u);
}

// The line has a blank after the parenthesis but the message does not: blanks are stripped before
// the expression is compiled, so the log shows the cleaned text and not the line as written.
TEST(RuleLines, BadExpressionIsFatalAfterItsMessage) {
  captured_log log;
  rule_file version;
  errno = 0;
  EXPECT_EQ(add_block_line(version, "a.example/( \n"), line_outcome::fatal);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(version.blocks.empty());
  EXPECT_EQ(log.text().rfind("mordane: error compiling a.example/(: ", 0), 0u) << log.text();
}

TEST(CookieLines, PrefixesSetBothFlags) {
  struct example {
    const char* line;
    const char* pattern_text;
    int send_ok;
    int accept_ok;
  };
  // A ">" line permits sending only, a "<" line accepting only, "~" neither, and a bare line both.
  // Just the first character after leading blanks acts as the prefix, so ">>a.example" keeps one
  // ">" and "<~a.example/x" keeps its "~" in the pattern.
  const example cases[] = {
      {">a.example\n", "a.example", 1, 0},
      {"<a.example\n", "a.example", 0, 1},
      {"~a.example\n", "a.example", 0, 0},
      {"a.example\n", "a.example", 1, 1},
      {" > a.example \n", "a.example", 1, 0},
      {">>a.example\n", ">a.example", 1, 0},
      {"<~a.example/x\n", "~a.example/x", 0, 1},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.line);
    rule_file version;
    ASSERT_EQ(add_cookie_line(version, c.line), line_outcome::added);
    ASSERT_EQ(version.cookies.size(), 1u);
    EXPECT_EQ(stored_text(version, version.cookies[0].pattern), c.pattern_text);
    EXPECT_EQ(version.cookies[0].send_ok, c.send_ok);
    EXPECT_EQ(version.cookies[0].accept_ok, c.accept_ok);
  }
}

// Both "+" and "~" lines give a rule with denies 0. What sets a "+" line apart is its entry in
// trusted_referrers, and only the first character decides that: "+~e.example" is entered,
// "~+f.example" is not.
TEST(TrustLines, PlusLinesAreTrustedReferrersInFileOrder) {
  rule_file version;
  const char* const lines[] = {"+a.example\n", "~b.example\n", "# c\n",       "c.example\n",
                               "+d.example/x/\n", "+~e.example\n", "~+f.example\n"};
  for (const char* line : lines) add_trust_line(version, line);
  struct expected {
    const char* pattern_text;
    int denies;
  };
  const expected rules[] = {{"a.example", 0},    {"b.example", 0},   {"c.example", 1},
                            {"d.example/x/", 0}, {"~e.example", 0},  {"+f.example", 0}};
  ASSERT_EQ(version.trusts.size(), std::size(rules));
  for (std::size_t i = 0; i < std::size(rules); ++i) {
    SCOPED_TRACE(rules[i].pattern_text);
    EXPECT_EQ(stored_text(version, version.trusts[i].pattern), rules[i].pattern_text);
    EXPECT_EQ(version.trusts[i].denies, rules[i].denies);
  }
  // The entries are positions in trusts, not line numbers. The comment line adds no rule, so
  // "+d.example/x/", fifth in the file, is rule 3, and "+~e.example" after it is rule 4.
  EXPECT_EQ(version.trusted_referrers, (std::vector<std::size_t>{0, 3, 4}));
}

// If the referrer were noted before the pattern compiled, trusted_referrers would hold position 0
// while trusts is empty, and a later lookup would read past its end.
TEST(TrustLines, FatalLineRecordsNoReferrer) {
  captured_log log;
  rule_file version;
  EXPECT_EQ(add_trust_line(version, "+a.example/(\n"), line_outcome::fatal);
  EXPECT_TRUE(version.trusts.empty());
  EXPECT_TRUE(version.trusted_referrers.empty());
}

// ---- the forwardfile format ----------------------------------------------------

TEST(ForwardLines, BuildRoutesFromTheGatewayTable) {
  struct example {
    expected_pattern pattern;
    const char* proto_name;
    // This is 40 for both "socks" and "socks4", 41 for "socks4a", and 0 for "direct" and ".",
    // which connect without SOCKS.
    int socks_version;
    const char* socks_host;  // nullptr: none
    int socks_port;
    const char* parent_host;  // nullptr: none
    int parent_port;
  };
  const example cases[] = {
      {{"/ . socks4a .\n", "/", "", 0, "/"}, "socks4a", 41, nullptr, 1080, nullptr, 0},
      {{"a.example parent.example:3128 direct .\n", "a.example", "a.example", 0, nullptr},
       "direct", 0, nullptr, 0, "parent.example", 3128},
      {{"a.example parent.example . .\n", "a.example", "a.example", 0, nullptr},
       ".", 0, nullptr, 0, "parent.example", 8000},
      {{"a.example parent.example:0 direct .\n", "a.example", "a.example", 0, nullptr},
       "direct", 0, nullptr, 0, "parent.example", 8000},
      {{"a.example parent.example:x direct .\n", "a.example", "a.example", 0, nullptr},
       "direct", 0, nullptr, 0, "parent.example", 8000},
      {{"b.example . socks socks.example\n", "b.example", "b.example", 0, nullptr},
       "socks", 40, "socks.example", 1080, nullptr, 0},
      {{"b.example:81/x . socks4 10.0.0.1:1081\n", "b.example:81/x", "b.example", 81, "/x"},
       "socks4", 40, "10.0.0.1", 1081, nullptr, 0},
      {{"c.example p.example:8080 socks4a s.example:9050\n", "c.example", "c.example", 0, nullptr},
       "socks4a", 41, "s.example", 9050, "p.example", 8080},
      {{"d.example . direct s.example:1080\n", "d.example", "d.example", 0, nullptr},
       "direct", 0, "s.example", 1080, nullptr, 0},
      {{"~e.example . direct .\n", "e.example", "e.example", 0, nullptr},
       "direct", 0, nullptr, 0, nullptr, 0},
      {{"\t f.example\t.\tdirect\t. # to the end\r\n", "f.example", "f.example", 0, nullptr},
       "direct", 0, nullptr, 0, nullptr, 0},
      // IPv6 servers in brackets, the port after them; an IPv6 pattern in its one form.
      {{"[2001:DB8::0:1]:81/x [::1]:3128 socks4a [::1]:9050\n", "[2001:db8::1]:81/x",
        "[2001:db8::1]", 81, "/x"},
       "socks4a", 41, "[::1]", 9050, "[::1]", 3128},
      {{"[::ffff:10.0.0.1] [2001:db8::2] . .\n", "10.0.0.1", "10.0.0.1", 0, nullptr},
       ".", 0, nullptr, 0, "[2001:db8::2]", 8000},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.pattern.line);
    rule_file version;
    ASSERT_EQ(add_forward_line(version, c.pattern.line), line_outcome::added);
    ASSERT_EQ(version.forwards.size(), 1u);
    const forward_rule& rule = version.forwards[0];
    expect_pattern(version, rule.pattern, c.pattern);
    // A rule refers to its route by position in the same version's routes. The assertion has to
    // come before the indexing below, since a position out of range would be undefined behaviour
    // there.
    ASSERT_LT(rule.route, version.routes.size());
    const gateway_proto& route = version.routes[rule.route];
    EXPECT_STREQ(route.proto_name, c.proto_name);
    // Versions 40 and 41 share one connect kind. The kind follows the protocol and not the server
    // field: "/ . socks4a ." is a SOCKS route with no host, and "direct s.example:1080" stays
    // direct although it names one.
    EXPECT_EQ(route.connect_op,
              c.socks_version == 0 ? connect_kind::direct : connect_kind::socks4);
    EXPECT_EQ(route.socks_version, c.socks_version);
    // Both sides fall back to the word "(none)", because comparing a string with a null character
    // pointer would be undefined behaviour.
    EXPECT_EQ(route.socks_host.value_or("(none)"), c.socks_host ? c.socks_host : "(none)");
    EXPECT_EQ(route.socks_port, c.socks_port);
    EXPECT_EQ(route.parent_host.value_or("(none)"), c.parent_host ? c.parent_host : "(none)");
    EXPECT_EQ(route.parent_port, c.parent_port);
  }
}

TEST(ForwardLines, WrongFieldCountIsReportedOnStandardErrorAndSkipped) {
  struct example {
    const char* line;
    const char* message;  // nullptr: skipped without a word
  };
  // The message repeats the line after its comment and line end are cut but with its blanks kept,
  // hence the space after "direct" in the fifth row. A line of blanks has zero fields and is
  // reported, while a bare line end or a full-line comment passes silently. "~ . direct ." has the
  // right number of fields but an empty pattern, so it is skipped without a word.
  const example cases[] = {
      {"a.example . direct\n", "error in forwardfile: a.example . direct\n"},
      {"a b c d e\n", "error in forwardfile: a b c d e\n"},
      {"   \n", "error in forwardfile:    \n"},
      {" # only a comment after a blank\n", "error in forwardfile:  \n"},
      {"a.example . direct # . .\r\n", "error in forwardfile: a.example . direct \n"},
      {"\n", nullptr},
      {"# a comment\n", nullptr},
      {"~ . direct .\n", nullptr},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.line);
    captured_log log;
    rule_file version;
    // The message goes to standard error and not to the program's log, so both are captured: the
    // text must appear in the one and the other must stay empty.
    testing::internal::CaptureStderr();
    const line_outcome outcome = add_forward_line(version, c.line);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, line_outcome::skipped);
    EXPECT_TRUE(version.forwards.empty());
    EXPECT_EQ(err, c.message ? c.message : "");
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(std::string_view(version.listing), std::string(c.line) + "<br>");
  }
}

TEST(ForwardLines, UnknownProtocolsAndBadPortsAreFatal) {
  // Servers of SOCKS rows are held to stricter ports than parents: 0 and "x" are fatal here, while
  // a parent with either falls back to 8000. A port above 65535 is fatal for both, unlike in a URL
  // pattern, where a huge number is clamped.
  const char* const lines[] = {
      "a.example . SOCKS .\n",               // letter case counts
      "a.example . http .\n",
      "a.example . direct s.example\n",      // no port for a non-SOCKS row
      "a.example . socks s.example:0\n",
      "a.example . socks s.example:-5\n",
      "a.example . socks4 s.example:x\n",
      "a.example . socks4 s.example:70000\n",
      "a.example p.example:70000 direct .\n",
      "a.example p.example:99999999999999 direct .\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    rule_file version;
    errno = 0;
    EXPECT_EQ(add_forward_line(version, line), line_outcome::fatal);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(version.forwards.empty());
  }
  captured_log log;
  rule_file version;
  // All four fields are well formed here, so the failure comes from compiling the pattern, and it
  // is the one that explains itself in the log.
  EXPECT_EQ(add_forward_line(version, "/( . direct .\n"), line_outcome::fatal);
  EXPECT_EQ(log.text().rfind("mordane: error compiling /(: ", 0), 0u) << log.text();
}

// ---- loading -------------------------------------------------------------------

class RuleFileLoading : public testing::Test {
 protected:
  void SetUp() override {
    // Settings, loader slots and the connection list are global, so they are reset before each
    // test as well as after it. A test then never starts with versions or slots left by another.
    reset_state();
    dir_ = folder_.path();
    // With an empty folder path, write_file would build names like "/block" and write into the
    // root directory.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    reset_state();
  }

  // An existing file is truncated and rewritten in place, so it remains the same file and only its
  // size and times can change. Binary mode keeps "\r\n" and NUL bytes as given, and the stream is
  // closed on return, so a loader called next sees the whole content.
  std::string write_file(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
  }
  // Sets the access and modification times to the same value. Tests fix the time themselves
  // because two writes in quick succession may get the same one from the system. A failed
  // assertion leaves only this helper; the calling test goes on.
  static void set_mtime(const std::string& path, time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{.tv_sec = seconds, .tv_nsec = nanoseconds},
                                      {.tv_sec = seconds, .tv_nsec = nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  support::temp_dir folder_;  // removed with the fixture, after TearDown
  std::string dir_;
};

TEST_F(RuleFileLoading, ListsEveryLineEscaped) {
  const std::string path = write_file("block<1>&.txt",
                                      "# ads & <trackers>\n"
                                      "ads.example\n"
                                      "\n"
                                      "~ads.example/\"ok\"/\r\n");
  settings.blockfile_name = path;
  conn_state conn;
  ASSERT_EQ(blockfile_loader(&conn), 0);
  ASSERT_TRUE(conn.block_rules);
  // The file name is escaped in the heading just like the lines below it, but dir_ is inserted
  // here as it is. The comparison therefore relies on the temporary folder's path having no
  // character that HTML escapes.
  EXPECT_EQ(std::string_view(conn.block_rules->listing),
            "<h2>The file `" + dir_ +
                "/block&lt;1&gt;&amp;.txt' contains the following patterns</h2>\n"
                "<pre># ads &amp; &lt;trackers&gt;\n<br>ads.example\n<br>\n<br>"
                "~ads.example/&quot;ok&quot;/\r\n<br></pre>");
  ASSERT_EQ(conn.block_rules->blocks.size(), 2u);
  // Escaping touches the listing alone. The rule keeps its real quotes, since it must match real
  // paths.
  EXPECT_EQ(stored_text(*conn.block_rules, conn.block_rules->blocks[1].pattern),
            "ads.example/\"ok\"/");
}

// An empty file still produces a version, with a heading and no rules. That differs from a file
// that is not configured, for which the connection's reference stays null.
TEST_F(RuleFileLoading, EmptyFileLoadsWithAnEmptyListing) {
  settings.cookiefile_name = write_file("cookies", "");
  conn_state conn;
  ASSERT_EQ(cookiefile_loader(&conn), 0);
  ASSERT_TRUE(conn.cookie_rules);
  EXPECT_TRUE(conn.cookie_rules->cookies.empty());
  EXPECT_EQ(std::string_view(conn.cookie_rules->listing), "<h2>The file `" + dir_ +
                                            "/cookies' contains the following patterns</h2>\n"
                                            "<pre></pre>");
}

TEST_F(RuleFileLoading, EachLoaderFillsItsOwnReference) {
  settings.blockfile_name = write_file("block", "ads.example\n");
  settings.cookiefile_name = write_file("cookie", ">a.example\n");
  settings.trustfile_name = write_file("trust", "+t.example\n");
  settings.forwardfile_name = write_file("forward", "/ . socks4a .\n");
  conn_state conn;
  ASSERT_EQ(blockfile_loader(&conn), 0);
  ASSERT_EQ(cookiefile_loader(&conn), 0);
  ASSERT_EQ(trustfile_loader(&conn), 0);
  ASSERT_EQ(forwardfile_loader(&conn), 0);
  ASSERT_TRUE(conn.block_rules && conn.cookie_rules && conn.trust_rules && conn.forward_rules);
  EXPECT_EQ(conn.block_rules->blocks.size(), 1u);
  EXPECT_EQ(conn.cookie_rules->cookies.size(), 1u);
  EXPECT_EQ(conn.trust_rules->trusts.size(), 1u);
  EXPECT_EQ(conn.trust_rules->trusted_referrers, (std::vector<std::size_t>{0}));
  EXPECT_EQ(conn.forward_rules->forwards.size(), 1u);
  EXPECT_FALSE(conn.acl_rules);
}

// No configured name is a normal state: the loader returns 0 and logs nothing. It also accepts a
// null connection, which is how a file can be checked without anyone to hand the version to.
TEST_F(RuleFileLoading, UnconfiguredFileLeavesTheReferenceEmpty) {
  captured_log log;
  conn_state conn;
  EXPECT_EQ(blockfile_loader(&conn), 0);
  EXPECT_EQ(forwardfile_loader(nullptr), 0);
  EXPECT_FALSE(conn.block_rules);
  EXPECT_EQ(log.text(), "");
}

TEST_F(RuleFileLoading, ReusesTheVersionWhileFileSizeAndTimeStayTheSame) {
  const std::string path = write_file("block", "ads.example\n");
  settings.blockfile_name = path;
  // The time is pinned so that each later step changes just what it means to change. "ads.example"
  // and "ads.invalid" have the same length, so the first rewrite alters neither size nor time.
  set_mtime(path, 1000000000, 0);
  conn_state first, second, third, fourth;
  ASSERT_EQ(blockfile_loader(&first), 0);
  // New content of the same size, written in place under the old time, is
  // not read: nothing the file's status shows has changed.
  write_file("block", "ads.invalid\n");
  set_mtime(path, 1000000000, 0);
  ASSERT_EQ(blockfile_loader(&second), 0);
  EXPECT_EQ(first.block_rules, second.block_rules);
  // Two changes within one tick of the clock share the time; another size
  // tells them apart.
  write_file("block", "other.example\nmore.example\n");
  set_mtime(path, 1000000000, 0);
  ASSERT_EQ(blockfile_loader(&third), 0);
  EXPECT_NE(third.block_rules, second.block_rules);
  EXPECT_EQ(third.block_rules->blocks.size(), 2u);
  // So does another file moved into place, even of the same size and time.
  const std::string fresh = write_file("block.new", "other.invalid\nmore.invalid\n");
  set_mtime(fresh, 1000000000, 0);
  // Both files exist until the rename, so they cannot share an inode number. With size and time
  // made equal, the identity of the file is the one thing left to show the change.
  ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
  ASSERT_EQ(blockfile_loader(&fourth), 0);
  EXPECT_NE(fourth.block_rules, third.block_rules);
  EXPECT_EQ(stored_domain(*fourth.block_rules, fourth.block_rules->blocks[0].pattern),
            "other.invalid");
}

TEST_F(RuleFileLoading, ReloadsOnAnyOtherTime) {
  const std::string path = write_file("trust", "+a.example\n");
  settings.trustfile_name = path;
  set_mtime(path, 1000000000, 500);
  conn_state conn;
  ASSERT_EQ(trustfile_loader(&conn), 0);
  struct change {
    const char* what;
    time_t seconds;
    long nanoseconds;
  };
  // Each row is compared with the one before it, so a version is replaced on any difference, not
  // just on a later time. The last two names have equal length, so between them the file keeps its
  // size and only the nanoseconds go back from 501 to 0.
  const change changes[] = {
      {"forward", 1000000100, 500},
      {"backward", 999999000, 500},
      {"nanoseconds-only", 999999000, 501},
      {"nanoseconds-back", 999999000, 0},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.what);
    // Holding the old version keeps its memory in use. Were it freed, the new one could be placed
    // at the same address and the pointer comparison below would mislead.
    const std::shared_ptr<const rule_file> before = conn.trust_rules;
    write_file("trust", std::string("+a.example\n~") + c.what + ".example\n");
    set_mtime(path, c.seconds, c.nanoseconds);
    ASSERT_EQ(trustfile_loader(&conn), 0);
    EXPECT_NE(conn.trust_rules, before);
    ASSERT_EQ(conn.trust_rules->trusts.size(), 2u);
    EXPECT_EQ(stored_domain(*conn.trust_rules, conn.trust_rules->trusts[1].pattern),
              std::string(c.what) + ".example");
    EXPECT_EQ(conn.trust_rules->trusted_referrers, (std::vector<std::size_t>{0}));
  }
}

TEST_F(RuleFileLoading, SameMtimeComparesSecondsAndNanoseconds) {
  EXPECT_TRUE(same_mtime({.tv_sec = 5, .tv_nsec = 7}, {.tv_sec = 5, .tv_nsec = 7}));
  EXPECT_FALSE(same_mtime({.tv_sec = 5, .tv_nsec = 7}, {.tv_sec = 5, .tv_nsec = 8}));
  EXPECT_FALSE(same_mtime({.tv_sec = 5, .tv_nsec = 7}, {.tv_sec = 4, .tv_nsec = 7}));
}

TEST_F(RuleFileLoading, FailuresNameTheFileAndTheSystemError) {
  struct loader_case {
    const char* word;
    // A pointer to member picks the setting that belongs to the loader, so one loop can set the
    // file name for each of the four formats.
    std::optional<std::string> proxy_settings::*name;
    loader_fn loader;
  };
  const loader_case loaders[] = {
      {"blockfile", &proxy_settings::blockfile_name, blockfile_loader},
      {"cookiefile", &proxy_settings::cookiefile_name, cookiefile_loader},
      {"trustfile", &proxy_settings::trustfile_name, trustfile_loader},
      {"forwardfile", &proxy_settings::forwardfile_name, forwardfile_loader},
  };
  struct file_case {
    const char* what;
    std::optional<std::string> content;  // nullopt: no such file
    const char* error;
  };
  // The "bad expression" line has four fields so that it gets as far as the compiler in the
  // forwardfile too. The other formats strip its blanks and see "a.example/(.direct.", whose group
  // is unclosed as well. The 12 bytes of the "nul byte" row include the line end, which the NUL
  // hides.
  const file_case files[] = {
      {"missing", std::nullopt, "No such file or directory"},
      {"no line end", std::string("# a comment without its line end"), "Invalid argument"},
      {"nul byte", std::string("a.example\0/\n", 12), "Invalid argument"},
      {"bad expression", std::string("a.example/( . direct .\n"), "Invalid argument"},
      {"long line", std::string(6000, 'a') + "\n", "Invalid argument"},
  };
  for (const loader_case& l : loaders) {
    for (const file_case& f : files) {
      SCOPED_TRACE(std::string(l.word) + ", " + f.what);
      const std::string path = dir_ + "/" + l.word;
      // The cases of one loader share a path, so the file of the previous case must go, or
      // "missing" would not be missing when the test is repeated in the same folder.
      std::filesystem::remove(path);
      if (f.content) write_file(l.word, *f.content);
      settings.*l.name = path;
      captured_log log;
      conn_state conn;
      // No case of this loop ever loads, so there is no earlier version to fall back on and each
      // failure is the loader's result.
      EXPECT_EQ(l.loader(&conn), -1);
      const std::string expected = std::string("mordane: can't load ") + l.word + " '" + path +
                                   "': " + f.error + "\n";
      const std::string text = log.text();
      ASSERT_GE(text.size(), expected.size()) << text;
      // Only the end of the log is compared for every case, because a bad expression logs the
      // compiler's message first. That message is checked by its start alone, as the rest of the
      // pattern differs between formats.
      EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
      if (std::string_view(f.what) == "bad expression")
        EXPECT_EQ(text.rfind("mordane: error compiling a.example/(", 0), 0u) << text;
      else
        EXPECT_EQ(text, expected);
      EXPECT_FALSE(conn.block_rules || conn.cookie_rules || conn.trust_rules ||
                   conn.forward_rules);
    }
  }
}

TEST_F(RuleFileLoading, ReadsLinesOfUpTo5118Characters) {
  // Ten characters of host and slash plus 5108 of path give 5118. With its line end the line takes
  // 5119 characters, the most that one read returns.
  const std::string longest = "a.example/" + std::string(5108, 'x');
  ASSERT_EQ(longest.size(), 5118u);
  const std::string path = write_file("block", longest + "\nb.example\n");
  settings.blockfile_name = path;
  set_mtime(path, 1000000000, 0);
  conn_state conn;
  ASSERT_EQ(blockfile_loader(&conn), 0);
  ASSERT_EQ(conn.block_rules->blocks.size(), 2u);
  EXPECT_EQ(stored_text(*conn.block_rules, conn.block_rules->blocks[0].pattern), longest);

  // One more character and the line no longer fits one read (at start-up,
  // so the failure is the loader's result).
  reset_loaders();
  write_file("block", longest + "x\n");
  // With a later time and one more character, the file's status differs from before in two ways,
  // so the loader has to read it again.
  set_mtime(path, 1000000001, 0);
  captured_log log;
  EXPECT_EQ(blockfile_loader(&conn), -1);
  EXPECT_NE(log.text().find("Invalid argument"), std::string::npos);
}

// Opening a directory for reading can succeed, and then the first read fails with EISDIR. A loader
// that took the failed read for the end of the file would put an empty set of rules in force.
TEST_F(RuleFileLoading, ADirectoryIsNotAnEmptyFile) {
  settings.cookiefile_name = dir_;
  captured_log log;
  conn_state conn;
  EXPECT_EQ(cookiefile_loader(&conn), -1);
  EXPECT_EQ(log.text(), "mordane: can't load cookiefile '" + dir_ + "': Is a directory\n");
}

TEST_F(RuleFileLoading, FailedReloadKeepsTheConnectionsVersion) {
  const std::string path = write_file("forward", "a.example . direct .\n");
  settings.forwardfile_name = path;
  set_mtime(path, 1000000000, 0);
  conn_state conn;
  ASSERT_EQ(forwardfile_loader(&conn), 0);
  const std::shared_ptr<const rule_file> loaded = conn.forward_rules;
  write_file("forward", "a.example . SOCKS .\n");
  set_mtime(path, 1000000001, 0);
  captured_log log;
  // A reload that fails counts as success, because the version loaded before still serves. The
  // same holds for a connection that arrives later and had no version yet: it gets the old one and
  // not a null reference.
  EXPECT_EQ(forwardfile_loader(&conn), 0);
  EXPECT_EQ(conn.forward_rules, loaded);
  conn_state later;
  EXPECT_EQ(forwardfile_loader(&later), 0);
  EXPECT_EQ(later.forward_rules, loaded);
  EXPECT_EQ(log.text(), "mordane: can't load forwardfile '" + path + "': Invalid argument\n"
                        "mordane: the forwardfile '" + path + "' loaded before stays in force\n");
}

TEST_F(RuleFileLoading, FailedReloadIsLoggedOncePerChangeOfTheFile) {
  const std::string path = write_file("block", "a.example\n");
  settings.blockfile_name = path;
  set_mtime(path, 1000000000, 0);
  conn_state first;
  ASSERT_EQ(blockfile_loader(&first), 0);
  const std::shared_ptr<const rule_file> good = first.block_rules;
  const std::string failed = "mordane: can't load blockfile '" + path + "': ";
  const std::string kept = "mordane: the blockfile '" + path + "' loaded before stays in force\n";
  struct change {
    const char* what;
    std::function<void()> make;
    std::string logged;  // once, however many connections follow
  };
  // The steps build on each other, each leaving the file in a state unlike the last. The directory
  // needs the unlink first, since mkdir cannot replace a file, and rmdir afterwards. "removed
  // again" fails just like the first step but is logged anew, because the file changed in between.
  const change changes[] = {
      {"removed", [&] { unlink(path.c_str()); }, failed + "No such file or directory\n" + kept},
      {"a bad line", [&] { write_file("block", "a.example\nb.example/(\n"); set_mtime(path, 1000000001, 0); },
       "mordane: error compiling "},
      {"a directory", [&] { unlink(path.c_str()); mkdir(path.c_str(), 0700); },
       failed + "Is a directory\n" + kept},
      {"removed again", [&] { rmdir(path.c_str()); }, failed + "No such file or directory\n" + kept},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.what);
    c.make();
    captured_log log;
    // Three connections meet the same failure, yet the checks below allow one report. Without that
    // limit a broken file would add lines to the log at every connection.
    for (int i = 0; i < 3; ++i) {
      conn_state conn;
      EXPECT_EQ(blockfile_loader(&conn), 0);
      EXPECT_EQ(conn.block_rules, good);
    }
    EXPECT_EQ(log.text().rfind(c.logged, 0), 0u) << log.text();
    // find gives the first occurrence, and it must also be the end of the log. That proves in one
    // comparison that the line appears once and that nothing follows it.
    EXPECT_EQ(log.text().find(kept), log.text().size() - kept.size()) << log.text();
  }
  // Mended: read at the next connection, a new version in force.
  write_file("block", "c.example\n");
  set_mtime(path, 1000000002, 0);
  conn_state mended;
  ASSERT_EQ(blockfile_loader(&mended), 0);
  ASSERT_NE(mended.block_rules, good);
  EXPECT_EQ(mended.block_rules->blocks.size(), 1u);
}

// A wrong number of fields costs just that line: the loader still returns 0 and the second line
// becomes the only rule. An unknown protocol or a bad port, in contrast, fails the whole file.
TEST_F(RuleFileLoading, ForwardfileWithAFieldErrorStillLoads) {
  settings.forwardfile_name = write_file("forward", "a.example . direct\nb.example . socks4 s:1\n");
  conn_state conn;
  testing::internal::CaptureStderr();
  ASSERT_EQ(forwardfile_loader(&conn), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error in forwardfile: a.example . direct\n");
  ASSERT_EQ(conn.forward_rules->forwards.size(), 1u);
  const rule_file& version = *conn.forward_rules;
  EXPECT_EQ(*version.routes[version.forwards[0].route].socks_host, "s");
}

// ---- blocklists ------------------------------------------------------------------

TEST_F(RuleFileLoading, EachBlocklistIsItsOwnVersionReloadedOnItsOwn) {
  const std::string hosts = write_file("hosts", "127.0.0.1 localhost\n0.0.0.0 a.example b.example\n");
  const std::string ads = write_file("ads.txt", "! ads\n||c.example^\n@@||ok.c.example^\n/x/*\n");
  set_mtime(hosts, 1000000000, 0);
  set_mtime(ads, 1000000000, 0);
  text_list_append(settings.blocklist_names, hosts);
  text_list_append(settings.blocklist_names, ads);
  captured_log log;
  conn_state first;
  ASSERT_EQ(blocklist_loader(&first), 0);
  // The counts for the hosts file are two names from one line, with the localhost line skipped.
  // For the other list the exception is among the 2 domains, the path rule is the skipped line,
  // and the "!" comment is not counted.
  EXPECT_EQ(log.text(),
            "mordane: blocklist '" + hosts + "': 2 domains taken (0 exceptions), 1 lines skipped\n"
            "mordane: blocklist '" + ads + "': 2 domains taken (1 exceptions), 1 lines skipped\n");
  ASSERT_EQ(first.block_lists.size(), 2u);
  ASSERT_TRUE(first.block_lists[0] && first.block_lists[1]);
  EXPECT_EQ(first.block_lists[0]->blocks.size(), 2u);
  EXPECT_EQ(first.block_lists[1]->blocks.size(), 2u);
  EXPECT_TRUE(index_of(*first.block_lists[1], rule_kind::blocks));

  // Unchanged lists are shared; a changed one alone is read again and logged.
  set_mtime(ads, 1000000001, 0);
  conn_state second;
  ASSERT_EQ(blocklist_loader(&second), 0);
  EXPECT_EQ(second.block_lists[0], first.block_lists[0]);
  EXPECT_NE(second.block_lists[1], first.block_lists[1]);
  const std::string logged = log.text();
  const std::string hosts_line = "blocklist '" + hosts + "'";
  // The second search starts just past the first hit, so finding nothing means the unchanged hosts
  // file was reported once, by the first load.
  EXPECT_EQ(logged.find(hosts_line, logged.find(hosts_line) + 1), std::string::npos) << logged;
  EXPECT_TRUE(logged.ends_with("mordane: blocklist '" + ads +
                               "': 2 domains taken (1 exceptions), 1 lines skipped\n"))
      << logged;
  conn_state third;
  ASSERT_EQ(blocklist_loader(&third), 0);
  EXPECT_EQ(third.block_lists, second.block_lists);
  const std::string all = log.text();
  // Two lines come from the first load and one from the reload of the touched list. The third
  // connection adds none, as it shares both versions.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3) << all;
}

TEST_F(RuleFileLoading, MissingBlocklistFailsWithItsOwnLine) {
  const std::string hosts = write_file("hosts", "0.0.0.0 a.example\n");
  text_list_append(settings.blocklist_names, dir_ + "/missing");
  text_list_append(settings.blocklist_names, hosts);
  captured_log log;
  conn_state conn;
  EXPECT_EQ(blocklist_loader(&conn), -1);
  EXPECT_NE(log.text().find("mordane: can't load blocklist '" + dir_ +
                            "/missing': No such file or directory\n"),
            std::string::npos)
      << log.text();
  // The other list loads all the same.
  ASSERT_EQ(conn.block_lists.size(), 2u);
  // A list that fails keeps its place as a null reference, so positions still correspond to the
  // configured names. Whoever walks block_lists must therefore test each entry before using it.
  EXPECT_FALSE(conn.block_lists[0]);
  ASSERT_TRUE(conn.block_lists[1]);
}

TEST_F(RuleFileLoading, BlocklistWithoutFinalLineEndLoads) {
  // Downloaded lists often end without a line end; the last name counts.
  const std::string hosts = write_file("hosts", "0.0.0.0 a.example\n0.0.0.0 b.example");
  text_list_append(settings.blocklist_names, hosts);
  captured_log log;
  conn_state conn;
  ASSERT_EQ(blocklist_loader(&conn), 0);
  // The rule files proper refuse such a last line with EINVAL; a blocklist takes it as a full
  // line.
  ASSERT_EQ(conn.block_lists[0]->blocks.size(), 2u);
  EXPECT_EQ(stored_text(*conn.block_lists[0], conn.block_lists[0]->blocks[1].pattern), "b.example");
}

// Every rule keeps the number of its line, counted over all lines read
// (comments, blank and skipped lines included), and the version gives back
// that line's text as it stands in the file.
TEST_F(RuleFileLoading, RulesKnowTheirLineAndItsText) {
  settings.blockfile_name = write_file("block",
                                       "# <ads> & \"trackers\"\n"
                                       "\n"
                                       "ads.example   # the whole host\n"
                                       "~\n"
                                       "~ads.example/ok/<&>\r\n"
                                       "  /banner\n");
  settings.cookiefile_name = write_file("cookie", ">\n>a.example\n\n<b.example\n");
  settings.trustfile_name = write_file("trust", "+t.example\n# x\n~u.example\nv.example\n");
  settings.forwardfile_name = write_file("forward",
                                         "# routes\n"
                                         "two fields\n"
                                         ".\t.\tdirect\t.\n"
                                         "   \n"
                                         "a.example . socks4 s:1\n");
  conn_state conn;
  testing::internal::CaptureStderr();
  ASSERT_EQ(blockfile_loader(&conn), 0);
  ASSERT_EQ(cookiefile_loader(&conn), 0);
  ASSERT_EQ(trustfile_loader(&conn), 0);
  ASSERT_EQ(forwardfile_loader(&conn), 0);
  testing::internal::GetCapturedStderr();

  // The rule types differ between formats but all have a line member, so a generic lambda serves
  // them all. A number the version cannot resolve shows up as "(none)" and fails the comparison
  // instead of reading an empty optional.
  auto lines_of = [](const rule_file& version, const auto& rules) {
    std::vector<std::pair<std::uint32_t, std::string>> got;
    for (const auto& rule : rules)
      got.emplace_back(rule.line, listed_line(version, rule.line).value_or("(none)"));
    return got;
  };
  using lines = std::vector<std::pair<std::uint32_t, std::string>>;
  EXPECT_EQ(lines_of(*conn.block_rules, conn.block_rules->blocks),
            (lines{{3, "ads.example   # the whole host"}, {5, "~ads.example/ok/<&>"}, {6, "  /banner"}}));
  EXPECT_EQ(lines_of(*conn.cookie_rules, conn.cookie_rules->cookies),
            (lines{{2, ">a.example"}, {4, "<b.example"}}));
  EXPECT_EQ(lines_of(*conn.trust_rules, conn.trust_rules->trusts),
            (lines{{1, "+t.example"}, {3, "~u.example"}, {4, "v.example"}}));
  EXPECT_EQ(lines_of(*conn.forward_rules, conn.forward_rules->forwards),
            (lines{{3, ".\t.\tdirect\t."}, {5, "a.example . socks4 s:1"}}));
  EXPECT_EQ(conn.block_rules->lines_read, 6u);
  // The text comes back unescaped and without its line end. Line numbers start at 1: a blank line
  // gives an empty string, while 0 and any number past lines_read give no value.
  EXPECT_EQ(listed_line(*conn.block_rules, 1), "# <ads> & \"trackers\"");
  EXPECT_EQ(listed_line(*conn.block_rules, 2), "");
  EXPECT_EQ(listed_line(*conn.block_rules, 0), std::nullopt);
  EXPECT_EQ(listed_line(*conn.block_rules, 7), std::nullopt);
  // A version built line by line, without the heading of a loaded file.
  rule_file built;
  // The "<pre>" in this line is kept escaped in the listing, so it cannot be mistaken for the tag
  // that opens the lines in the heading of a loaded file.
  ASSERT_EQ(add_block_line(built, "# <pre>\n"), line_outcome::skipped);
  ASSERT_EQ(add_block_line(built, "a.example\n"), line_outcome::added);
  EXPECT_EQ(built.blocks[0].line, 2u);
  EXPECT_EQ(listed_line(built, 1), "# <pre>");
  EXPECT_EQ(listed_line(built, 2), "a.example");

  // A blocklist reads past a line too long for one read: its pieces are one
  // line, and the lines after it keep their numbers.
  const std::string long_line = "# " + std::string(12000, 'x');
  text_list_append(settings.blocklist_names,
                   write_file("hosts", "0.0.0.0 a.example\n" + long_line + "\n\n0.0.0.0 b.example c.example\n"
                                       "@@||ok.b.example^"));
  captured_log log;
  ASSERT_EQ(blocklist_loader(&conn), 0);
  ASSERT_EQ(conn.block_lists.size(), 1u);
  const rule_file& list = *conn.block_lists[0];
  EXPECT_EQ(lines_of(list, list.blocks),
            (lines{{1, "0.0.0.0 a.example"},
                   {4, "0.0.0.0 b.example c.example"},
                   {4, "0.0.0.0 b.example c.example"},
                   {5, "@@||ok.b.example^"}}));
  EXPECT_EQ(listed_line(list, 2), long_line);
  EXPECT_EQ(list.lines_read, 5u);
}

// The same over the example files: each rule's line is a line of the file
// that holds its pattern, and the lines run in file order.
TEST_F(RuleFileLoading, ExampleRulesNameTheirLines) {
  const std::string examples = std::string(MORDANE_SOURCE_DIR) + "/examples/";
  settings.blockfile_name = examples + "blockfile";
  settings.cookiefile_name = examples + "cookiefile";
  settings.trustfile_name = examples + "trustfile";
  settings.forwardfile_name = examples + "forwardfile";
  conn_state conn;
  ASSERT_EQ(blockfile_loader(&conn), 0);
  ASSERT_EQ(cookiefile_loader(&conn), 0);
  ASSERT_EQ(trustfile_loader(&conn), 0);
  ASSERT_EQ(forwardfile_loader(&conn), 0);
  auto check = [](const std::string& path, const rule_file& version, const auto& rules) {
    SCOPED_TRACE(path);
    std::ifstream in(path);
    std::vector<std::string> file;
    for (std::string line; std::getline(in, line);) file.push_back(line);
    EXPECT_EQ(version.lines_read, file.size());
    std::uint32_t previous = 0;
    for (const auto& rule : rules) {
      // In these formats a line adds at most one rule, so the numbers must rise strictly. The
      // assertions leave only the lambda, and they also guard the subtraction and the indexing
      // below.
      ASSERT_GT(rule.line, previous);
      ASSERT_LE(rule.line, file.size());
      previous = rule.line;
      const std::string& text = file[rule.line - 1];
      EXPECT_EQ(listed_line(version, rule.line), text);
      // The pattern is the line without its blanks, prefix and comment.
      std::string bare;
      for (const char c : text.substr(0, text.find('#')))
        if (c != ' ' && c != '\t') bare += c;
      // A search is used instead of an equality test because the bare line still carries its
      // prefix, and in a forwardfile the remaining fields as well.
      EXPECT_NE(bare.find(stored_text(version, rule.pattern)), std::string::npos) << text;
    }
  };
  check(*settings.blockfile_name, *conn.block_rules, conn.block_rules->blocks);
  check(*settings.cookiefile_name, *conn.cookie_rules, conn.cookie_rules->cookies);
  check(*settings.trustfile_name, *conn.trust_rules, conn.trust_rules->trusts);
  check(*settings.forwardfile_name, *conn.forward_rules, conn.forward_rules->forwards);
  // Without rules the loop in check would have nothing to compare and would pass.
  EXPECT_FALSE(conn.block_rules->blocks.empty());
  EXPECT_FALSE(conn.cookie_rules->cookies.empty());
}

// ---- the loader slots ------------------------------------------------------------

int calls_of_succeeding = 0;
int calls_of_failing = 0;
// The comma operator counts the call first and then yields the result, so the counters show how
// often each loader ran. They are globals that reset_loaders does not touch.
int succeeding_loader(conn_state*) { return ++calls_of_succeeding, 0; }
int failing_loader(conn_state*) { return ++calls_of_failing, -1; }

TEST_F(RuleFileLoading, ApplyLoadersRunsEveryLoaderAndOrsTheResults) {
  EXPECT_EQ(apply_loaders(nullptr), 0);  // nothing registered

  settings.cookiefile_name = dir_ + "/missing-cookies";
  settings.blockfile_name = write_file("block", "ads.example\n");
  settings.trustfile_name = dir_ + "/missing-trust";
  // Loaders run in the order they were registered, and the log below depends on it. The blockfile
  // sits between two failing loaders to show that a failure neither stops the later ones nor takes
  // away what was loaded.
  register_loader(cookiefile_loader);
  register_loader(blockfile_loader);
  register_loader(trustfile_loader);
  captured_log log;
  conn_state conn;
  EXPECT_NE(apply_loaders(&conn), 0);
  EXPECT_EQ(log.text(),
            "mordane: can't load cookiefile '" + dir_ +
                "/missing-cookies': No such file or directory\n"
                "mordane: can't load trustfile '" + dir_ +
                "/missing-trust': No such file or directory\n");
  EXPECT_TRUE(conn.block_rules);

  // Clearing the names turns both failing files into unconfigured ones, and the same registered
  // loaders then succeed. Registration itself stays in place.
  settings.cookiefile_name.reset();
  settings.trustfile_name.reset();
  EXPECT_EQ(apply_loaders(&conn), 0);
}

TEST_F(RuleFileLoading, RegisterLoaderKeepsEightSlots) {
  calls_of_succeeding = calls_of_failing = 0;
  for (int i = 0; i < 8; ++i) register_loader(succeeding_loader);
  register_loader(failing_loader);  // no slot left: dropped
  // A ninth loader is dropped silently. It would have returned -1, so both the result of 0 and its
  // untouched counter show that it never ran.
  EXPECT_EQ(apply_loaders(nullptr), 0);
  EXPECT_EQ(calls_of_succeeding, 8);
  EXPECT_EQ(calls_of_failing, 0);

  reset_loaders();
  register_loader(failing_loader);
  register_loader(succeeding_loader);
  register_loader(failing_loader);
  // The results are combined bit by bit: -1, 0 and -1 give -1, where a sum would give -2. The call
  // count of the succeeding loader goes on from 8 to 9, because only the slots were emptied.
  EXPECT_EQ(apply_loaders(nullptr), -1);
  EXPECT_EQ(calls_of_failing, 2);
  EXPECT_EQ(calls_of_succeeding, 9);
}

// ---- reclaiming --------------------------------------------------------------------

conn_state& push_conn(int busy) {
  conn_list.push_front(std::make_unique<conn_state>());
  conn_list.front()->busy = busy;
  return *conn_list.front();
}

TEST_F(RuleFileLoading, ReclaimStaleFreesFinishedRecords) {
  reclaim_stale();  // an empty list
  EXPECT_TRUE(conn_list.empty());

  // New records go to the front, so the list reads finished, finished, busy, finished. One pass
  // must therefore remove two neighbours at the head and one at the tail while it keeps the record
  // between them.
  push_conn(0);
  conn_state& busy = push_conn(1);
  push_conn(0);
  push_conn(0);
  reclaim_stale();
  ASSERT_EQ(conn_list.size(), 1u);
  EXPECT_EQ(conn_list.front().get(), &busy);
  busy.busy = 0;
  reclaim_stale();
  EXPECT_TRUE(conn_list.empty());
}

TEST_F(RuleFileLoading, ReplacedVersionDiesWithItsLastUser) {
  const std::string path = write_file("block", "ads.example\n");
  settings.blockfile_name = path;
  register_loader(blockfile_loader);
  set_mtime(path, 1000000000, 0);

  conn_state& serving = push_conn(1);
  ASSERT_EQ(apply_loaders(&serving), 0);
  conn_state& finished = push_conn(0);
  ASSERT_EQ(apply_loaders(&finished), 0);
  // A weak reference watches the version without keeping it alive. A shared one would count as a
  // user and the version could never expire in this test.
  const std::weak_ptr<const rule_file> old_version = serving.block_rules;

  set_mtime(path, 1000000001, 0);
  conn_state& newer = push_conn(1);
  ASSERT_EQ(apply_loaders(&newer), 0);
  // The new time alone makes the loader build another version. The lock still succeeds here, since
  // the two earlier records hold the old one.
  ASSERT_NE(newer.block_rules, old_version.lock());
  const std::weak_ptr<const rule_file> new_version = newer.block_rules;

  reclaim_stale();  // the serving record still holds the replaced version
  EXPECT_EQ(conn_list.size(), 2u);
  EXPECT_FALSE(old_version.expired());

  serving.busy = 0;
  newer.busy = 0;
  reclaim_stale();
  EXPECT_TRUE(conn_list.empty());
  // Once a version is replaced, the loader no longer holds it, so it goes with the last connection
  // that used it. The latest version is still held by the loader and outlives all connections.
  EXPECT_TRUE(old_version.expired());
  EXPECT_FALSE(new_version.expired());  // still the latest

  conn_state& later = push_conn(1);
  ASSERT_EQ(apply_loaders(&later), 0);
  // The file has not changed since, so the next connection gets the kept version and nothing is
  // read again.
  EXPECT_EQ(later.block_rules, new_version.lock());
}

}  // namespace
}  // namespace mordane
