// rules/store_test.cc: the index of a version's rules and the one walk over
// it, held against a walk over every rule.
#include "rules/store.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filters/filters.h"
#include "http/encode.h"
#include "http/parsers.h"
#include "rules/blocklist.h"
#include "rules/loaders.h"
#include "tests/support/rules_support.h"

namespace mordane {
namespace {

using support::add_line_fn;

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
