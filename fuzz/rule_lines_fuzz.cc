// fuzz/rule_lines_fuzz.cc: the line formats of the blockfile, cookiefile,
// trustfile, forwardfile and inspectfile, and the URL pattern parser beneath them. The
// input is handed to each format as one line and then as the pieces a loader
// reads from a file holding it, and the rules read are then indexed.
// Properties: every line lengthens the listing; an added line adds exactly
// one rule, a skipped or fatal one none, a fatal one with errno set; a parsed
// or stored pattern is well formed and reads back as its text; a forward rule
// names one of the version's routes; the index files every rule once. (Errors
// go to the log and to standard error, both discarded.) The spelling that
// requests are matched in (numeric hosts, paths) is checked on the input too.
// The inspectfile is read under an authority constrained to example.test,
// 127.0.0.1 and 2001:db8::/32: an inspecting line has no path, and a host it
// inspects is one the authority may vouch for.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "filters/filters.h"
#include "fuzz/fuzz_support.h"
#include "http/parsers.h"
#include "rules/loaders.h"
#include "tls/authority.h"

using mordane_fuzz::compiles_in_reason;
using mordane_fuzz::require;
using namespace mordane;

namespace {

// The read buffer of the loaders.
constexpr std::size_t read_size = mordane::line_buffer_size;

void check_parts(const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    require(!part.empty());
    for (const char c : part) require(c != '.' && c != '\0' && c != '\n' && !(c >= 'A' && c <= 'Z'));
  }
}

// The pattern parser on text: the path from the first "/", compiled; the port
// after the first ":" before it (after the "]" of an IPv6 address in
// brackets, which is kept in its RFC 5952 form); the domain before that, cut
// into parts.
void check_pattern_parse(std::string_view text) {
  url_pattern pattern;
  errno = 0;
  if (!parse_url_pattern(text, &pattern)) {
    require(errno != 0);
    return;
  }
  const std::string_view c_text = text.substr(0, text.find('\0'));
  require(pattern.pattern_text == c_text || c_text.starts_with('['));
  require(pattern.path_text.has_value() == (c_text.find('/') != std::string_view::npos));
  require(pattern.path_text.has_value() == (pattern.path_regex != nullptr));
  if (pattern.path_text) require(c_text.ends_with(*pattern.path_text) && pattern.path_text->front() == '/');
  require(std::string_view(pattern.pattern_text).starts_with(pattern.domain_text));
  require(pattern.domain_text.find('/') == std::string::npos);
  require(port_colon(pattern.domain_text) == std::string_view::npos);
  check_parts(pattern.domain_parts);
  check_parts(split_domain(text).domain_parts);
}

std::size_t rule_count(const rule_file& version) {
  return version.blocks.size() + version.cookies.size() + version.trusts.size() +
         version.forwards.size();
}

void add_line(rule_file& version, line_outcome (*add)(rule_file&, std::string_view),
              std::string_view line) {
  const std::size_t listed = version.listing.size();
  const std::size_t rules = rule_count(version);
  errno = 0;
  const line_outcome outcome = add(version, line);
  require(version.listing.size() > listed);
  require(std::string_view(version.listing.data(), version.listing.size()).ends_with("<br>"));
  switch (outcome) {
    case line_outcome::added:
      require(rule_count(version) == rules + 1);
      break;
    case line_outcome::skipped:
      require(rule_count(version) == rules);
      break;
    case line_outcome::fatal:
      require(rule_count(version) == rules);
      require(errno != 0);
      break;
  }
}

// A stored pattern reads back as its text: domain, then an optional port
// after a ":", then an optional path from the first "/".
void check_stored(const rule_file& version, const stored_pattern& pattern, bool blanks_removed) {
  const std::string_view text = stored_text(version, pattern);
  require(!text.empty() && text.find('\0') == std::string_view::npos);
  if (blanks_removed) require(text.find_first_of(" \t\n\v\f\r") == std::string_view::npos);
  const std::string_view domain = stored_domain(version, pattern);
  require(text.starts_with(domain) && domain.find('/') == std::string_view::npos);
  // A colon in the domain stands only inside the brackets of an IPv6 host.
  const std::size_t close = domain.starts_with('[') ? domain.find(']') : std::string_view::npos;
  require(domain.find(':', close == std::string_view::npos ? 0 : close) == std::string_view::npos);
  const std::optional<std::string_view> path = stored_path(version, pattern);
  require(path.has_value() == (text.find('/') != std::string_view::npos));
  if (path) require(path->front() == '/' && text.ends_with(*path));
  require(pattern.expression >= -1 && pattern.expression < version.expression_count);
  const url_pattern unpacked = unpack_pattern(version, pattern);
  require(unpacked.pattern_text == text && unpacked.domain_text == domain);
  require(unpacked.port_number == pattern.port_number);
  check_parts(unpacked.domain_parts);
}

void check_route(const gateway_proto& route) {
  require(route.proto_name != nullptr);
  if (route.socks_host) require(route.socks_port > 0 && route.socks_port <= 65535);
  if (route.parent_host) require(route.parent_port > 0 && route.parent_port <= 65535);
}

void check_version(const rule_file& version) {
  for (const auto& rule : version.blocks) {
    require(rule.denies == 0 || rule.denies == 1);
    check_stored(version, rule.pattern, true);
  }
  for (const auto& rule : version.cookies) {
    require(rule.send_ok == 0 || rule.send_ok == 1);
    require(rule.accept_ok == 0 || rule.accept_ok == 1);
    check_stored(version, rule.pattern, true);
  }
  for (const auto& rule : version.trusts) {
    require(rule.denies == 0 || rule.denies == 1);
    check_stored(version, rule.pattern, true);
  }
  std::size_t previous = 0;
  for (std::size_t i = 0; i < version.trusted_referrers.size(); ++i) {
    const std::size_t referrer = version.trusted_referrers[i];
    require(referrer < version.trusts.size());
    require(version.trusts[referrer].denies == 0);
    require(i == 0 || referrer > previous);  // file order
    previous = referrer;
  }
  for (const auto& rule : version.forwards) {
    check_stored(version, rule.pattern, false);
    require(rule.route < version.routes.size());
  }
  for (const gateway_proto& route : version.routes) check_route(route);
}

// After index_rules every rule of the indexed list is in exactly one group,
// and each group is in file order.
void check_index(const rule_file& version, rule_kind kind, std::size_t rules) {
  const rule_index* index = index_of(version, kind);
  if (rules == 0 || index == nullptr) return;
  require(index->covered == rules && index->members.size() == rules);
  std::vector<int> seen(rules, 0);
  auto check_group = [&](std::uint32_t first, std::uint32_t count) {
    require(std::size_t{first} + count <= index->members.size());
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t at = index->members[first + k];
      require(at < rules);
      ++seen[at];
      if (k > 0) require(index->members[first + k - 1] < at);
    }
  };
  check_group(index->aside_first, index->aside_count);
  for (const index_slot& slot : index->slots)
    if (slot.count != 0) check_group(slot.first, slot.count);
  for (const int times : seen) require(times == 1);
}

// The spelling requests are matched in: a numeric host comes out as a
// dotted quad, or an IPv6 address in brackets in its RFC 5952 form, that
// reads back as itself; a path comes out no longer than it went in, without
// "." or ".." segments before its query, and with its query as it was apart
// from decoded escapes.
void check_normal_forms(std::string_view input) {
  const std::string_view text = input.substr(0, input.find('\0'));
  if (const std::optional<std::string> numeric = numeric_host(text)) {
    require(numeric_host(*numeric) == numeric);
    if (numeric->front() == '[') {
      require(numeric->back() == ']');
      for (const char c : numeric->substr(1, numeric->size() - 2))
        require(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    } else {
      int dots = 0;
      for (const char c : *numeric) {
        require(c == '.' || (c >= '0' && c <= '9'));
        dots += c == '.' ? 1 : 0;
      }
      require(dots == 3);
    }
  }
  const std::string path = matching_path(input);
  require(path.size() <= text.size());
  const std::string_view before_query = std::string_view(path).substr(0, path.find('?'));
  for (const std::string_view dot : {"/./", "/../"})
    require(before_query.find(dot) == std::string_view::npos);
  require(!before_query.ends_with("/.") && !before_query.ends_with("/.."));
  if (text.find('%') == std::string_view::npos) require(matching_path(path) == path);
}

// A trustfile line that a trusted referrer earns for a request made of the
// input reads back as one trusted rule that matches the request, and names
// one site: never a single label, a public suffix or a partial address.
void check_earned_line(std::string_view input) {
  static const std::shared_ptr<const rule_file> trust = [] {
    auto version = std::make_shared<rule_file>();
    add_trust_line(*version, "+trusted.example\n");
    return version;
  }();
  const std::string url(input.substr(0, input.find_first_of(std::string_view(" \r\n\0", 4))));
  request_info req;
  parse_request_line("GET http://" + url + " HTTP/1.0", req);
  if (!req.full_line) return;
  conn_state conn;
  conn.trust_rules = trust;
  conn.referrer_line = "Referer: http://trusted.example/";
  const trust_decision decision = decide_trust(req, conn);
  require(decision.trusted);
  if (!decision.appended_line) return;
  require(may_trust_whole_site(*req.host));
  rule_file version;
  require(add_trust_line(version, *decision.appended_line) == line_outcome::added);
  require(version.trusts.size() == 1 && version.trusts[0].denies == 0);
  const url_pattern host = split_domain(matching_host(*req.host));
  require(rule_matches_request(version, version.trusts[0].pattern, req.port, host,
                               matching_path(*req.path)));
  // Two labels at least, or one whole IPv6 address in brackets.
  const std::string_view site = stored_domain(version, version.trusts[0].pattern);
  const std::optional<std::string> address = numeric_host(site);
  require(split_domain(site).domain_parts.size() >= 2 ||
          (address && address->front() == '[' && *address == site));
}

// The authority the inspectfile lines are held against, made once.
std::optional<authority> fuzz_authority;

bool permitted_by_fuzz_authority(std::string_view domain) {
  return authority_permits_domain(*fuzz_authority, domain);
}

// Every inspecting rule of version names no path and a domain the authority
// permits; the input read as a CONNECT host, when a line inspects it, is a
// host the authority may vouch for. (A dotted-quad line also matches the
// names that end in its address, which no leaf can carry: the certificate
// process refuses those.)
void check_inspection(const std::shared_ptr<rule_file>& version, std::string_view input) {
  for (const auto& rule : version->blocks) {
    if (!rule.denies) continue;
    require(!stored_path(*version, rule.pattern));
    require(authority_permits_domain(*fuzz_authority, stored_domain(*version, rule.pattern)));
  }
  // The host before a port, path or line end; an IPv6 one with its brackets.
  const std::size_t end = input.starts_with('[')
                              ? std::min(input.find(']'), input.size() - 1) + 1
                              : input.find_first_of(std::string_view(" /:\r\n\0", 7));
  const std::string host(input.substr(0, end));
  request_info req;
  parse_request_line("CONNECT " + host + ":443 HTTP/1.0", req);
  if (!req.full_line) return;
  conn_state conn;
  conn.inspect_rules = version;
  const block_rule* decision = decide_inspect(req, conn);
  if (!inspected(decision)) return;
  const std::string named = matching_host(*req.host);
  const std::optional<std::string> leaf_host = certificate_host(named);
  if (!leaf_host) return;
  const std::string_view domain = stored_domain(*version, decision->pattern);
  const bool address_line = certificate_host(domain) == std::string(domain) &&
                            domain.find_first_not_of("0123456789.") == std::string_view::npos;
  require(authority_permits_host(*fuzz_authority, *leaf_host) || address_line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/mordane-fuzz-ca.XXXXXX";
  std::string problem;
  if (mkdtemp(folder) == nullptr) return 1;
  // Its certificate is all the checks need: the files go at once, since a
  // fuzzer may end without running what atexit was given.
  if (make_authority(std::string(folder) + "/ca", {"example.test", "127.0.0.1", "2001:db8::/32"},
                     &problem))
    fuzz_authority = load_authority(std::string(folder) + "/ca", &problem);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!fuzz_authority) return 1;
  inspect_domain_permitted = permitted_by_fuzz_authority;
  log_stream = mordane_fuzz::discard_stream();
  // The forwardfile's format message goes to standard error: the stream is
  // pointed elsewhere, the descriptor (and the fuzzer's reports on it) stays.
  stderr = mordane_fuzz::discard_stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_normal_forms(input);
  check_earned_line(input);
  if (!compiles_in_reason(input)) return 0;
  check_pattern_parse(input);
  const std::vector<std::string_view> pieces = mordane_fuzz::read_like_fgets(input, read_size);
  for (const auto add : {add_block_line, add_cookie_line, add_trust_line, add_forward_line}) {
    rule_file version;
    // The whole input as one line, unless it is one already.
    if (pieces.size() != 1) add_line(version, add, input);
    for (const std::string_view piece : pieces) add_line(version, add, piece);
    index_rules(version);
    check_version(version);
    check_index(version, rule_kind::blocks, version.blocks.size());
    check_index(version, rule_kind::cookies, version.cookies.size());
    check_index(version, rule_kind::trusts, version.trusts.size());
    check_index(version, rule_kind::forwards, version.forwards.size());
  }
  auto inspect = std::make_shared<rule_file>();
  if (pieces.size() != 1) add_line(*inspect, add_inspect_line, input);
  for (const std::string_view piece : pieces) add_line(*inspect, add_inspect_line, piece);
  index_rules(*inspect);
  check_version(*inspect);
  check_index(*inspect, rule_kind::blocks, inspect->blocks.size());
  check_inspection(inspect, input);
  return 0;
}
