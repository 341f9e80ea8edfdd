// rules/blocklist_test.cc: the lines of a blocklist in every form and the block
// rules they become.
#include "rules/blocklist.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/rules_support.h"

namespace mordane {
namespace {

using support::expect_pattern;

// ---- the blocklist format -------------------------------------------------------

TEST(BlocklistLines, EachFormYieldsItsDomains) {
  using k = blocklist_line_kind;
  // One row of the table: a raw line as it stands in a file, with its line end where it has one,
  // the kind it must be read as, and the domains expected in their written order. A skipped or
  // comment row expects no domains at all.
  struct example {
    std::string line;
    blocklist_line_kind kind;
    std::vector<std::string> domains;
  };
  // A hosts line with far more names than the other rows. A name adds 18 to 20 bytes, so the loop
  // stops after host255: 256 names in 5017 bytes, 5018 with the line end. That stays below the
  // 5119 bytes of a full read, so it stands for a line that arrives whole and must be taken.
  const std::string many_names = [] {
    std::string line = "0.0.0.0";
    for (int i = 0; line.size() < 5000; ++i) line += " host" + std::to_string(i) + ".ads.example";
    return line + "\n";
  }();
  // The row of 5000 letters is also shorter than a full read, so it is refused as a domain and not
  // as a piece of a longer line. The row with a NUL gives its length, 17, because a plain literal
  // would end at the NUL; the reader must stop there too, which leaves "ads.example" without a
  // line end.
  const example cases[] = {
      // hosts form
      {"0.0.0.0 ads.example.com\n", k::taken, {"ads.example.com"}},
      {"127.0.0.1\tads.example.com\n", k::taken, {"ads.example.com"}},
      {":: ads.example.com\n", k::taken, {"ads.example.com"}},
      {"::1 ads.example.com\n", k::taken, {"ads.example.com"}},
      {"0.0.0.0 a.example \t b.example\tc.example\n", k::taken, {"a.example", "b.example", "c.example"}},
      {"0.0.0.0 ads.example.com # a tracker\n", k::taken, {"ads.example.com"}},
      {"0.0.0.0 ads.example.com#x\n", k::skipped, {}},  // "#" inside a word is no comment
      {"0.0.0.0 ADS.Example.COM\n", k::taken, {"ads.example.com"}},
      {"0.0.0.0 ads.example.com.\n", k::taken, {"ads.example.com"}},
      {"0.0.0.0 ads.example.com\r\n", k::taken, {"ads.example.com"}},
      {"  0.0.0.0   ads.example.com  \n", k::taken, {"ads.example.com"}},
      {"0.0.0.0 localhost ads.example\n", k::taken, {"ads.example"}},
      {"127.0.0.1 localhost\n", k::skipped, {}},
      {"127.0.0.1 localhost.localdomain localhost\n", k::skipped, {}},
      {"255.255.255.255 broadcasthost\n", k::skipped, {}},
      {"::1 localhost ip6-localhost ip6-loopback\n", k::skipped, {}},
      {"fe00::0 ip6-localnet\n", k::skipped, {}},
      {"ff02::1 ip6-allnodes\n", k::skipped, {}},
      {"0.0.0.0 local\n", k::skipped, {}},
      {"0.0.0.0 ip6-tracker.example\n", k::taken, {"ip6-tracker.example"}},
      {"0.0.0.0 0.0.0.0\n", k::skipped, {}},
      // What the connect reads as an address is no name: the request would be
      // compared as its dotted quad and never meet the listed spelling.
      {"127.0.0x1\n", k::skipped, {}},
      {"||0x7f.1^\n", k::skipped, {}},
      {"0.0.0.0 0177.0.0.1 tracker.example\n", k::taken, {"tracker.example"}},
      {"0.0.0.0\n", k::skipped, {}},
      {"192.168.1.5 printer.home.example\n", k::skipped, {}},
      {"0.0.0.0 ads\n", k::skipped, {}},
      {"0.0.0.0 bad_name!.example good.example\n", k::taken, {"good.example"}},
      {many_names, k::taken, {}},  // checked below
      // domain form
      {"||ads.example.com^\n", k::taken, {"ads.example.com"}},
      {"||ads.example.com^$third-party\n", k::taken, {"ads.example.com"}},
      {"||ads.example.com^$script,domain=a.example|b.example\n", k::taken, {"ads.example.com"}},
      {"||Ads.Example.COM.^\r\n", k::taken, {"ads.example.com"}},
      {"@@||cdn.example.com^\n", k::exception, {"cdn.example.com"}},
      {"@@||cdn.example.com^$document\n", k::exception, {"cdn.example.com"}},
      {"||ads.example.com^|\n", k::skipped, {}},
      {"||ads.example.com\n", k::skipped, {}},
      {"||ads.example.com/banner^\n", k::skipped, {}},
      {"||ads.example.com^*/x\n", k::skipped, {}},
      {"||*.example.com^\n", k::skipped, {}},
      {"||^\n", k::skipped, {}},
      {"@@ads.example.com\n", k::skipped, {}},
      {"|http://ads.example.com/\n", k::skipped, {}},
      {"/ads/*\n", k::skipped, {}},
      {"/^https?:\\/\\/ads\\./\n", k::skipped, {}},
      {"example.com##.banner\n", k::skipped, {}},
      {"example.com#@#.banner\n", k::skipped, {}},
      {"##.banner\n", k::comment, {}},
      {"[Adblock Plus 2.0]\n", k::skipped, {}},
      // bare domains
      {"ads.example.com\n", k::taken, {"ads.example.com"}},
      {"tracker_1.ads-2.example\n", k::taken, {"tracker_1.ads-2.example"}},
      {"ADS.EXAMPLE.COM.\r\n", k::taken, {"ads.example.com"}},
      {"ads.example.com   # trailing comment\n", k::taken, {"ads.example.com"}},
      {"ads.example.com", k::taken, {"ads.example.com"}},  // the last line, no line end
      {"com\n", k::skipped, {}},
      {"localhost.localdomain\n", k::skipped, {}},
      {"127.0.0.1\n", k::skipped, {}},
      {"a..example\n", k::skipped, {}},
      {".example.com\n", k::skipped, {}},
      {"ads.example.com..\n", k::skipped, {}},
      {"ads.example.com/path\n", k::skipped, {}},
      {"ads.example.com:8080\n", k::skipped, {}},
      {"ads.example.com extra\n", k::skipped, {}},
      {"\xC3\xA9t\xC3\xA9.example\n", k::skipped, {}},
      {std::string(64, 'a') + ".example\n", k::skipped, {}},
      {std::string(63, 'a') + ".example\n", k::taken, {std::string(63, 'a') + ".example"}},
      {std::string(5000, 'a') + "\n", k::skipped, {}},
      {std::string("ads.example\0.com\n", 17), k::taken, {"ads.example"}},
      // comments and blank lines
      {"\n", k::comment, {}},
      {"\r\n", k::comment, {}},
      {" \t \n", k::comment, {}},
      {"# hosts of trackers\n", k::comment, {}},
      {"   # indented\n", k::comment, {}},
      {"! Title: a list\n", k::comment, {}},
      {"!||ads.example.com^\n", k::comment, {}},
  };
  for (const example& c : cases) {
    // Names the failing row in the test output; the cut at 60 bytes keeps the long rows from
    // flooding it.
    SCOPED_TRACE(c.line.substr(0, 60));
    const blocklist_line got = read_blocklist_line(c.line);
    EXPECT_EQ(got.kind, c.kind);
    // The long row leaves its domains empty in the table, so it must not reach the plain
    // comparison below.
    if (c.line == many_names) {
      EXPECT_GT(got.domains.size(), 200u);
      EXPECT_EQ(got.domains.front(), "host0.ads.example");
      // The names are numbered from 0, so the last one must carry the count less one: 256 domains
      // end in host255. A name dropped or taken twice on the way would break the match.
      EXPECT_EQ(got.domains.back(), "host" + std::to_string(got.domains.size() - 1) + ".ads.example");
    } else {
      EXPECT_EQ(got.domains, c.domains);
    }
  }
}

// A blocklist version built line by line, as the loader reads the file.
rule_file blocklist_of(const std::vector<std::string>& pieces) {
  // One version takes all the pieces in order, since whether a long line is still open is kept in
  // it between calls.
  rule_file version;
  // A fatal outcome makes read_rule_file give up the whole file, so an odd line in a blocklist may
  // be skipped but must never be fatal.
  for (const std::string& piece : pieces) EXPECT_NE(add_blocklist_line(version, piece), line_outcome::fatal);
  return version;
}

TEST(BlocklistLines, DomainsBecomeBlockRulesInFileOrder) {
  // The hosts line gives two rules, and the last piece has neither a line end nor a domain without
  // its trailing dot, yet still becomes a rule.
  const rule_file version = blocklist_of({"# a list\n", "0.0.0.0 a.example B.example\n",
                                          "@@||c.example^\n", "/ads/*\n", "! note\n",
                                          "127.0.0.1 localhost\n", "d.example."});
  // An assertion that ends the test, because the loop below indexes blocks up to 3.
  ASSERT_EQ(version.blocks.size(), 4u);
  // The number is the rule's denies: 0 for the "@@" line, which lets its domain through, and 1 for
  // a blocked domain.
  const std::pair<const char*, int> expected[] = {
      {"a.example", 1}, {"b.example", 1}, {"c.example", 0}, {"d.example", 1}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].first);
    expect_pattern(version, version.blocks[i].pattern,
                   {"", expected[i].first, expected[i].first, 0, nullptr});
    EXPECT_EQ(version.blocks[i].denies, expected[i].second);
  }
  // Exceptions are counted among the taken domains as well: a, b, c and d make 4, of which c is
  // the one exception.
  EXPECT_EQ(version.counts.taken, 4u);
  EXPECT_EQ(version.counts.exceptions, 1u);
  EXPECT_EQ(version.counts.skipped, 2u);  // the path rule and the localhost line
  // Every line is listed as read, comments and skipped lines too.
  EXPECT_EQ(std::string_view(version.listing),
            "# a list\n<br>0.0.0.0 a.example B.example\n<br>@@||c.example^\n<br>/ads/*\n<br>"
            "! note\n<br>127.0.0.1 localhost\n<br>d.example.<br>");
}

TEST(BlocklistLines, ALineTooLongForOneReadIsSkippedWhole) {
  // The loader reads at most 5119 bytes at a time: a longer line comes in
  // pieces, the first without its line end. A cosmetic rule of many domains
  // is such a line; it is skipped, its pieces with it, and the list goes on.
  std::string names = "0.0.0.0";
  while (names.size() < 5119) names += " x.example";
  const std::string first = names.substr(0, 5119);
  // The middle piece is short and has no line end, so the skipping must last until a line end
  // comes, or z.example would become a rule. The second long line fills one read exactly, and its
  // "\n" comes alone.
  const rule_file version =
      blocklist_of({"a.example\n", first, names.substr(5119) + " y.example", " z.example\n",
                    "b.example\n", std::string(5119, 'c'), "\n", "d.example\n"});
  ASSERT_EQ(version.blocks.size(), 3u);
  EXPECT_EQ(stored_text(version, version.blocks[0].pattern), "a.example");
  EXPECT_EQ(stored_text(version, version.blocks[1].pattern), "b.example");
  EXPECT_EQ(stored_text(version, version.blocks[2].pattern), "d.example");
  // One skip for a long line, not one for a piece: five pieces make up the two lines.
  EXPECT_EQ(version.counts.skipped, 2u);
  // The lone "\n" must close the long line and not pass for a blank one; left open, it would
  // swallow d.example.
  EXPECT_FALSE(version.counts.in_long_line);
}

}  // namespace
}  // namespace mordane
