// bench/decisions_bench.cc: the route, cookie, block and trust decisions against
// rule files of 0, 1,000 and 100,000 generated lines, the block decision with a
// blocklist of 150,000 lines beside them, and loading a blockfile of 100,000
// lines and a blocklist of 150,000. The files are written to a temporary folder
// and read by the loaders, as the listener reads them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "filters/filters.h"
#include "http/parsers.h"
#include "rules/blocklist.h"
#include "rules/loaders.h"

namespace mordane {
namespace {

// The mix bench/run writes: mostly domains of two or three parts under
// common top-level domains, some with a path (most plain text, some
// expressions), some with "*" parts or a port, a few without a domain.
// Nothing in it matches the requests below unless a test picks a listed site.
struct rule_mix {
  std::mt19937 random{8};

  std::string pick(const std::vector<std::string>& choices) {
    return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
  }
  double chance() { return std::uniform_real_distribution<double>(0, 1)(random); }
  std::string word() {
    static const std::vector<std::string> syllables = {
        "ad", "ba", "ck", "de", "el", "fa", "go", "hi", "in", "jo", "ka", "lu", "me",
        "no", "op", "pu", "qu", "ri", "so", "tr", "ub", "vi", "wa", "xe", "yo", "ze"};
    std::string w;
    const int count = std::uniform_int_distribution<int>(2, 4)(random);
    for (int i = 0; i < count; ++i) w += pick(syllables);
    return w + std::to_string(std::uniform_int_distribution<int>(0, 99)(random));
  }
  std::string domain() {
    static const std::vector<std::string> tlds = {"com", "net", "org", "info", "biz", "io", "de",
                                                  "fr",  "nl",  "ru",  "jp",   "co.uk", "com.au"};
    std::string d = word();
    if (chance() < 0.5) d += "." + word();
    return d + "." + pick(tlds);
  }
  std::string pattern() {
    static const std::vector<std::string> plain_paths = {
        "/ads/", "/banners/", "/track/", "/adserver/", "/b/ss/", "/pagead/", "/popup",
        "/sponsor/", "/tag/js/"};
    static const std::vector<std::string> expression_paths = {
        "/ad[sv]/", "/(pixel|beacon)/", "/track.*\\.gif", "/ads?/img", "/count\\.js"};
    const double r = chance();
    if (r < 0.84) return domain();
    if (r < 0.90) return domain() + pick(plain_paths);
    if (r < 0.92) return domain() + pick(expression_paths);
    if (r < 0.95) return pick({"ad*.", "*.", "track*."}) + domain();
    if (r < 0.96) return domain() + ":" + pick({"8080", "8443", "81"});
    if (r < 0.9605) return pick(plain_paths) + word() + "/";
    if (r < 0.96055) return pick(expression_paths) + word();
    if (r < 0.9607) return word() + ".co*";
    return domain();
  }
  // A file of lines lines (the first a comment), each made by prefix + pattern.
  std::string file(int lines, const std::vector<std::string>& prefixes, const std::string& suffix) {
    std::string text = "# generated\n";
    for (int i = 1; i < lines; ++i) text += pick(prefixes) + pattern() + suffix + "\n";
    return text;
  }
};

struct rule_folder {
  std::string path;
  rule_folder() {
    char name[] = "/tmp/mordane-decisions.XXXXXX";
    path = mkdtemp(name);
  }
  ~rule_folder() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path + "/" + name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
};

const rule_folder& folder() {
  static const rule_folder made;
  return made;
}

// A blocklist of lines lines in the forms of downloaded lists: mostly hosts
// lines (some naming two hosts), ad-block domain rules with and without
// options, a few exceptions, bare domains, and the comments and cosmetic
// rules that are skipped.
std::string blocklist_text(int lines) {
  rule_mix mix;
  mix.random.seed(15);
  std::string text = "# generated blocklist\n";
  for (int i = 1; i < lines; ++i) {
    const double r = mix.chance();
    if (r < 0.55)
      text += "0.0.0.0 " + mix.domain() + "\n";
    else if (r < 0.60)
      text += "0.0.0.0 " + mix.domain() + " " + mix.domain() + "\n";
    else if (r < 0.80)
      text += "||" + mix.domain() + "^\n";
    else if (r < 0.85)
      text += "||" + mix.domain() + "^$third-party\n";
    else if (r < 0.86)
      text += "@@||" + mix.domain() + "^\n";
    else if (r < 0.94)
      text += mix.domain() + "\n";
    else if (r < 0.97)
      text += "! " + mix.word() + "\n";
    else
      text += mix.domain() + "##.banner\n";
  }
  return text;
}

constexpr int blocklist_lines = 150000;

const std::string& blocklist_path() {
  static const std::string path =
      folder().write("blocklist" + std::to_string(blocklist_lines), blocklist_text(blocklist_lines));
  return path;
}

// The blocklist loader writes one line per load; the benchmarks' output is
// the table alone.
void quiet_log() {
  static FILE* const sink = fopen("/dev/null", "w");
  if (sink != nullptr) log_stream = sink;
}

// The four files of one size, loaded once; 0 lines configures no file at all.
struct loaded_rules {
  conn_state conn;
  std::string listed_site;  // a host below a domain the blockfile lists
};

const loaded_rules& rules_of(int lines) {
  static std::map<int, loaded_rules> made;
  const auto [at, added] = made.try_emplace(lines);
  loaded_rules* rules = &at->second;
  if (!added || lines == 0) return *rules;
  rule_mix mix;
  const std::string tag = std::to_string(lines);
  settings.blockfile_name = folder().write("block" + tag, mix.file(lines, {"", "", "", "~"}, ""));
  settings.cookiefile_name =
      folder().write("cookie" + tag, mix.file(lines, {"", ">", "<", "~"}, ""));
  settings.trustfile_name = folder().write("trust" + tag, mix.file(lines, {"", "~", "~", "+"}, ""));
  settings.forwardfile_name = folder().write(
      "forward" + tag, mix.file(lines, {""}, " . socks4 127.0.0.9:1080"));
  reset_loaders();
  if (blockfile_loader(&rules->conn) != 0 || cookiefile_loader(&rules->conn) != 0 ||
      trustfile_loader(&rules->conn) != 0 || forwardfile_loader(&rules->conn) != 0)
    std::abort();
  // A site the blockfile names without a path or port, for the matching case.
  const rule_file& blocks = *rules->conn.block_rules;
  for (const block_rule& rule : blocks.blocks) {
    const std::string_view text = stored_text(blocks, rule.pattern);
    if (rule.denies == 1 && text.find_first_of("*:/") == std::string_view::npos) {
      rules->listed_site = "www." + std::string(text);
      break;
    }
  }
  return *rules;
}

request_info request(const std::string& url) {
  request_info req;
  parse_request_line("GET " + url + " HTTP/1.1", req);
  if (!req.full_line) std::abort();
  return req;
}

// A page request of today's web that no generated line matches.
const char* const typical_url = "http://static.news-site.example/assets/img/logo.png?v=3";

// The blockfile of lines lines (none for 0) and the 150,000-line blocklist.
struct listed_rules {
  conn_state conn;
  std::string listed_site;  // a host below a domain the blocklist blocks
};

const listed_rules& rules_with_blocklist(int lines) {
  static std::map<int, listed_rules> made;
  const auto [at, added] = made.try_emplace(lines);
  listed_rules* rules = &at->second;
  if (!added) return *rules;
  rules->conn.block_rules = rules_of(lines).conn.block_rules;
  quiet_log();
  settings.blocklist_names = {};
  text_list_append(settings.blocklist_names, blocklist_path());
  reset_loaders();
  if (blocklist_loader(&rules->conn) != 0 || rules->conn.block_lists.size() != 1) std::abort();
  const rule_file& list = *rules->conn.block_lists[0];
  for (std::size_t i = list.blocks.size(); i > 0 && rules->listed_site.empty(); --i)
    if (list.blocks[i - 1].denies == 1)
      rules->listed_site = "www." + std::string(stored_text(list, list.blocks[i - 1].pattern));
  return *rules;
}

void BM_ChooseRoute(benchmark::State& state) {
  const loaded_rules& rules = rules_of(static_cast<int>(state.range(0)));
  const request_info req = request(typical_url);
  for (auto _ : state) benchmark::DoNotOptimize(&choose_route(req, rules.conn));
}
BENCHMARK(BM_ChooseRoute)->Arg(0)->Arg(1000)->Arg(100000);

void BM_FindCookieRule(benchmark::State& state) {
  const loaded_rules& rules = rules_of(static_cast<int>(state.range(0)));
  const request_info req = request(typical_url);
  for (auto _ : state) benchmark::DoNotOptimize(find_cookie_rule(req, rules.conn));
}
BENCHMARK(BM_FindCookieRule)->Arg(0)->Arg(1000)->Arg(100000);

void BM_CheckBlockRules(benchmark::State& state) {
  const loaded_rules& rules = rules_of(static_cast<int>(state.range(0)));
  const request_info req = request(typical_url);
  for (auto _ : state) benchmark::DoNotOptimize(check_block_rules(req, rules.conn));
}
BENCHMARK(BM_CheckBlockRules)->Arg(0)->Arg(1000)->Arg(100000);

// A listed site: the decision finds its rule and builds the blocked reply.
void BM_CheckBlockRulesListedSite(benchmark::State& state) {
  const loaded_rules& rules = rules_of(static_cast<int>(state.range(0)));
  const request_info req = request("http://" + rules.listed_site + "/banner/728x90.gif");
  if (!check_block_rules(req, rules.conn)) state.SkipWithError("the listed site is not blocked");
  for (auto _ : state) benchmark::DoNotOptimize(check_block_rules(req, rules.conn));
}
BENCHMARK(BM_CheckBlockRulesListedSite)->Arg(1000)->Arg(100000);

// A site that neither the blockfile nor the blocklist names: both are asked.
void BM_CheckBlockRulesWithBlocklist(benchmark::State& state) {
  const listed_rules& rules = rules_with_blocklist(static_cast<int>(state.range(0)));
  const request_info req = request(typical_url);
  for (auto _ : state) benchmark::DoNotOptimize(check_block_rules(req, rules.conn));
}
BENCHMARK(BM_CheckBlockRulesWithBlocklist)->Arg(0)->Arg(1000)->Arg(100000);

// A site the blocklist names: the blocked reply is built with its domain.
void BM_CheckBlockRulesBlocklistedSite(benchmark::State& state) {
  const listed_rules& rules = rules_with_blocklist(static_cast<int>(state.range(0)));
  const request_info req = request("http://" + rules.listed_site + "/pixel.gif?id=1");
  if (!check_block_rules(req, rules.conn)) state.SkipWithError("the listed site is not blocked");
  for (auto _ : state) benchmark::DoNotOptimize(check_block_rules(req, rules.conn));
}
BENCHMARK(BM_CheckBlockRulesBlocklistedSite)->Arg(0)->Arg(100000);

// A tunnel to a site the blocklist names.
void BM_CheckBlockRulesBlocklistedTunnel(benchmark::State& state) {
  const listed_rules& rules = rules_with_blocklist(static_cast<int>(state.range(0)));
  request_info req;
  parse_request_line("CONNECT " + rules.listed_site + ":443 HTTP/1.1", req);
  if (!req.full_line || !check_block_rules(req, rules.conn))
    state.SkipWithError("the listed tunnel is not blocked");
  for (auto _ : state) benchmark::DoNotOptimize(check_block_rules(req, rules.conn));
}
BENCHMARK(BM_CheckBlockRulesBlocklistedTunnel)->Arg(100000);

// No trust line matches and there is no referrer: the untrusted reply is built.
void BM_CheckTrustRules(benchmark::State& state) {
  const loaded_rules& rules = rules_of(static_cast<int>(state.range(0)));
  const request_info req = request(typical_url);
  conn_state conn;
  conn.trust_rules = rules.conn.trust_rules;
  for (auto _ : state) benchmark::DoNotOptimize(check_trust_rules(req, conn));
}
BENCHMARK(BM_CheckTrustRules)->Arg(0)->Arg(1000)->Arg(100000);

void BM_LoadBlockfile(benchmark::State& state) {
  rule_mix mix;
  const int lines = static_cast<int>(state.range(0));
  settings.blockfile_name =
      folder().write("load" + std::to_string(lines), mix.file(lines, {"", "", "", "~"}, ""));
  for (auto _ : state) {
    reset_loaders();  // forgets the version, so the file is read again
    if (blockfile_loader(nullptr) != 0) state.SkipWithError("the blockfile does not load");
  }
  reset_loaders();
}
BENCHMARK(BM_LoadBlockfile)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LoadBlocklist(benchmark::State& state) {
  quiet_log();
  settings.blocklist_names = {};
  text_list_append(settings.blocklist_names, blocklist_path());
  for (auto _ : state) {
    reset_loaders();  // forgets the version, so the list is read again
    if (blocklist_loader(nullptr) != 0) state.SkipWithError("the blocklist does not load");
  }
  reset_loaders();
}
BENCHMARK(BM_LoadBlocklist)->Arg(blocklist_lines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mordane

BENCHMARK_MAIN();
