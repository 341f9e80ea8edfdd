// rules/store_test.cc: the index of a version's rules and the one walk over
// it, held against a walk over every rule.
#include "rules/store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rules/loaders.h"

namespace mordane {
namespace {

// ---- the walk over the index -----------------------------------------------------

// A blockfile of these lines, indexed after the first six; "late.example.com"
// comes after the index, as a rule a plain walk must find.
std::shared_ptr<rule_file> walked_blockfile(bool indexed) {
  auto version = std::make_shared<rule_file>();
  const char* const lines[] = {
      "example.com\n",      // 0: filed under example.com
      "other.net\n",        // 1: filed under other.net
      "*.example.com\n",    // 2: filed under example.com, the parts right of its "*"
      "/ads\n",             // 3: no domain parts: aside
      "www.example.com\n",  // 4: filed under www.example.com
      "ad*\n",              // 5: a "*" in its last part: aside
  };
  for (const char* line : lines) EXPECT_EQ(add_block_line(*version, line), line_outcome::added);
  if (indexed) index_rules(*version);
  EXPECT_EQ(add_block_line(*version, "late.example.com\n"), line_outcome::added);  // 6
  return version;
}

// The positions visit is handed for host, visit answering go_on each time.
std::vector<std::uint32_t> candidates(const rule_file& version, const char* host,
                                      bool go_on = true) {
  std::vector<std::uint32_t> seen;
  for_each_candidate(version, version.blocks, split_domain(host).domain_parts,
                     [&](const rule_candidate& c) {
                       // A pattern and the text its offsets count in: the rule's own
                       // or the copy kept aside, the same text either way.
                       EXPECT_EQ(c.text, stored_text(version, version.blocks[c.position].pattern));
                       EXPECT_EQ(c.pattern->text_len, c.text.size());
                       seen.push_back(c.position);
                       return go_on;
                     });
  return seen;
}

TEST(ForEachCandidate, NamesTheRulesThatMayMatchGroupByGroupNewestFirst) {
  const std::shared_ptr<rule_file> version = walked_blockfile(true);
  // After the index, the rules aside, then the groups of "com",
  // "example.com" and "www.example.com"; "other.net" cannot match.
  EXPECT_EQ(candidates(*version, "www.example.com"),
            (std::vector<std::uint32_t>{6, 5, 3, 2, 0, 4}));
  EXPECT_EQ(candidates(*version, "WWW.Example.COM."),
            (std::vector<std::uint32_t>{6, 5, 3, 2, 0, 4}));
  EXPECT_EQ(candidates(*version, "other.net"), (std::vector<std::uint32_t>{6, 5, 3, 1}));
  EXPECT_EQ(candidates(*version, "example.org"), (std::vector<std::uint32_t>{6, 5, 3}));
  EXPECT_EQ(candidates(*version, ""), (std::vector<std::uint32_t>{6, 5, 3}));
}

TEST(ForEachCandidate, FalsePassesOverTheRestOfTheGroup) {
  const std::shared_ptr<rule_file> version = walked_blockfile(true);
  EXPECT_EQ(candidates(*version, "www.example.com", false),
            (std::vector<std::uint32_t>{6, 5, 2, 4}));
}

TEST(ForEachCandidate, WithoutAnIndexEveryRuleComesNewestFirst) {
  const std::shared_ptr<rule_file> version = walked_blockfile(false);
  EXPECT_EQ(candidates(*version, "www.example.com"),
            (std::vector<std::uint32_t>{6, 5, 4, 3, 2, 1, 0}));
  // A list of another kind has no index for block rules.
  auto cookies = std::make_shared<rule_file>();
  ASSERT_EQ(add_cookie_line(*cookies, "example.com\n"), line_outcome::added);
  index_rules(*cookies);
  EXPECT_EQ(index_of(*cookies, rule_kind::blocks), nullptr);
  std::vector<std::uint32_t> seen;
  for_each_candidate(*cookies, cookies->cookies, split_domain("other.net").domain_parts,
                     [&](const rule_candidate& c) {
                       seen.push_back(c.position);
                       return true;
                     });
  EXPECT_TRUE(seen.empty()) << "an indexed cookiefile offered a rule of another domain";
}

}  // namespace
}  // namespace mordane
