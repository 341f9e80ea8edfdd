// filters/filters.cc: the decisions taken from the rule files for each request
// (route, cookies, block, trust) and the replies that stand in for a refused
// document.
#include "filters/filters.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <libpsl.h>
#include <unistd.h>

#include <cerrno>

#include "filters/pages.h"
#include "http/encode.h"
#include "http/parsers.h"

namespace mordane {

// Under a reserved top-level domain, so the name can never belong to a real
// site; the proxy answers the explanation links itself whatever the host.
const char* const explanation_host = "mordane.invalid";

namespace {

// The trustfile loader reads its lines into a 5120-byte buffer: a longer
// line would come back in pieces, the first without a line end, and make
// every later load fail.
constexpr std::size_t longest_rule_line = 5119;

// Lower case of a domain byte, as split_domain and fold_case fold it.
unsigned char folded_byte(char c) {
  return static_cast<unsigned char>(fold_case(static_cast<unsigned char>(c)));
}

// One pattern part against one host part: equal up to where both end, or up
// to a "*" in the pattern, which stands for the rest of the host part.
bool part_agrees(std::string_view pattern, std::string_view host) {
  std::size_t k = 0;
  while (k < pattern.size() && k < host.size() && folded_byte(pattern[k]) == folded_byte(host[k]))
    ++k;
  const unsigned char p = k < pattern.size() ? folded_byte(pattern[k]) : 0;
  const unsigned char h = k < host.size() ? folded_byte(host[k]) : 0;
  return p == h || p == '*';
}

// domain_matches for a stored domain, cut into parts from its right end.
bool stored_domain_matches(std::string_view domain, const url_pattern& host) {
  std::size_t j = host.domain_parts.size();
  bool agrees = true;
  parts_from_right(domain, [&](std::string_view part) {
    // The host running out first is a mismatch too.
    agrees = j > 0 && part_agrees(part, host.domain_parts[--j]);
    return agrees;
  });
  return agrees;
}

// The start of the path, up to its first NUL as the expression library
// reads it, is path_text, letters compared without case.
bool starts_with_nocase(std::string_view path, std::string_view text) {
  path = path.substr(0, path.find('\0'));
  if (path.size() < text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (folded_byte(path[i]) != folded_byte(text[i])) return false;
  return true;
}

// What every path matching "^(" + path + ")" begins with: the characters
// before the first expression operator, less the last one when that
// operator may repeat it zero times. An alternative anywhere ("|") could
// start differently, so such a path promises nothing.
std::string_view necessary_start(std::string_view path) {
  if (path.find('|') != std::string_view::npos) return {};
  const std::size_t stop = path.find_first_of(expression_operators);
  if (stop == std::string_view::npos) return path;
  std::size_t length = stop;
  if (length > 0 && std::string_view("*?{").find(path[stop]) != std::string_view::npos) --length;
  return path.substr(0, length);
}

// The rule test on a stored pattern whose text is text; expression() gives
// the compiled path when the path needs one. It runs once for every rule the
// index offers a request, and a call for each costs a tenth of a decision
// over a large file: it is always inlined.
template <typename Expression>
[[gnu::always_inline]] inline bool pattern_shape_matches(std::string_view text,
                                                         const stored_pattern& rule,
                                                         Expression expression, int port,
                                                         const url_pattern& host,
                                                         std::string_view path) {
  if (rule.port_number != 0 && rule.port_number != port) return false;
  if (rule.domain_len != 0 && !stored_domain_matches(text.substr(0, rule.domain_len), host))
    return false;
  if (rule.path_at >= rule.text_len) return true;
  const std::string_view path_text = text.substr(rule.path_at);
  if (rule.expression < 0) return starts_with_nocase(path, path_text);
  // Most paths fail at their first characters; those need no expression run.
  if (!starts_with_nocase(path, necessary_start(path_text))) return false;
  const regex_t* compiled = expression();
  if (compiled == nullptr) return false;
  const std::string subject(path);
  return regexec(compiled, subject.c_str(), 0, nullptr, 0) == 0;
}

// A request as the decisions compare it with the rules: port, the host's
// parts (split once per decision) and the path, both in the one spelling
// they are matched in.
struct request_key {
  int port;
  url_pattern host;
  std::string path;
};
request_key key_of(const request_info& req) {
  return {.port = req.port,
          .host = split_domain(matching_host(req.host.value_or(""))),
          .path = matching_path(req.path.value_or(""))};
}

// Letters, digits and "-._~": the characters a URL means the same by whether
// written as they are or percent-escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The path with its "." and ".." segments resolved, as a server resolves
// them: "/a/./b" is "/a/b", "/a/x/../b" is "/a/b", and ".." never climbs
// above the root.
std::string without_dot_segments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      const std::size_t next = path.find('/', 1);
      const std::size_t take = next == std::string_view::npos ? path.size() : next;
      out.append(path.substr(0, take));
      path.remove_prefix(take);
    }
  }
  return out;
}

// The rule test on a candidate the index hands over; a compiled path comes
// from the rule itself.
template <typename Rule>
bool candidate_matches(const rule_file& version, const rule_vector<Rule>& rules,
                       const rule_candidate& candidate, const request_key& key) {
  auto expression = [&] { return path_expression(version, rules[candidate.position].pattern); };
  return pattern_shape_matches(candidate.text, *candidate.pattern, expression, key.port, key.host,
                               key.path);
}

// The position of the rule of the last line of the file that matches, or -1:
// the highest matching position among the candidates.
template <typename Rule>
long last_match(const rule_file& version, const rule_vector<Rule>& rules,
                const request_key& key) {
  long best = -1;
  for_each_candidate(version, rules, key.host.domain_parts, [&](const rule_candidate& c) {
    if (static_cast<long>(c.position) <= best) return false;  // the rest of the group is older
    if (!candidate_matches(version, rules, c, key)) return true;
    best = c.position;
    return false;
  });
  return best;
}

template <typename Rule>
const Rule* last_matching_rule(const rule_file& version, const rule_vector<Rule>& rules,
                               const request_info& req) {
  if (rules.empty()) return nullptr;
  const long at = last_match(version, rules, key_of(req));
  return at < 0 ? nullptr : &rules[static_cast<std::size_t>(at)];
}


// The positions of the last block line and of the last exception line of a
// blocklist that name the request's host (or a domain above it), -1 for
// none.
struct list_matches {
  long blocked = -1;
  long excepted = -1;
};
list_matches match_block_list(const rule_file& list, const request_key& key) {
  list_matches found;
  const rule_vector<block_rule>& rules = list.blocks;
  for_each_candidate(list, rules, key.host.domain_parts, [&](const rule_candidate& c) {
    long& best = rules[c.position].denies != 0 ? found.blocked : found.excepted;
    if (static_cast<long>(c.position) > best && candidate_matches(list, rules, c, key))
      best = c.position;
    return true;
  });
  return found;
}

// A value of a refusal link: URL-encoded, a blank written "%20" instead of
// "+", which separates the values. The untrusted reply's third value is the
// whole Referer line, blank after the colon included; with "+" it would split
// into more values than the explanation page reads, and the page would show
// its defaults instead of what was refused.
std::string link_value(std::string_view text) {
  std::string encoded = encode_by_table(url_code_table, text);
  std::string value;
  value.reserve(encoded.size());
  for (const char c : encoded) {
    if (c == '+')
      value += "%20";
    else
      value += c;
  }
  return value;
}

// The blocked and untrusted replies differ only in the word naming the kind
// of refusal, which also names the explanation page their link leads to.
// The three values are URL-encoded, so the link's query never holds a "/"
// and the explanation page's name stays the last path segment. A refused
// tunnel gets 403: any 2xx answer to CONNECT tells the browser that the
// tunnel is open.
std::string refusal_reply(const char* kind, const request_info& req, std::string_view third) {
  const std::string_view authority = req.authority ? std::string_view(*req.authority) : "";
  const std::string_view path = req.path ? std::string_view(*req.path) : "";
  std::string reply;
  reply += "HTTP/1.0 ";
  reply += refusal_status(req);
  reply += " Request for ";
  reply += kind;
  reply += " URL\n";
  reply += refusal_page_head(kind);
  reply += refusal_page_body;
  reply += "<center><a href=http://";
  reply += explanation_host;
  reply += "/zq-";
  reply += kind;
  reply += "-url?";
  reply += link_value(authority);
  reply += '+';
  reply += link_value(path);
  reply += '+';
  reply += link_value(third);
  reply += '>';
  reply += brand_html;
  reply +=
      "</a></center></body>\n"
      "</html>\n";
  return reply;
}

// The blocklists' decision for a request the blockfile did not decide: an
// exception line in any list lets it through; otherwise the block line
// nearest the end of the last list naming the host blocks it, and its
// domain is the pattern of the blocked reply. The deciding line goes into
// *decision; nothing changes when no list names the host.
void decide_by_block_lists(const request_info& req, const conn_state& conn,
                           block_decision* decision) {
  if (conn.block_lists.empty()) return;
  const request_key key = key_of(req);
  const rule_file* deciding = nullptr;
  long deciding_at = -1;
  for (std::size_t l = conn.block_lists.size(); l > 0; --l) {
    const rule_file* list = conn.block_lists[l - 1].get();
    if (list == nullptr) continue;
    const list_matches found = match_block_list(*list, key);
    if (found.excepted >= 0) {
      decision->version = list;
      decision->rule = &list->blocks[static_cast<std::size_t>(found.excepted)];
      return;
    }
    if (found.blocked >= 0 && deciding == nullptr) {
      deciding = list;
      deciding_at = found.blocked;
    }
  }
  if (deciding == nullptr) return;
  decision->version = deciding;
  decision->rule = &deciding->blocks[static_cast<std::size_t>(deciding_at)];
}

// A backslash before every character that a POSIX extended expression reads
// as an operator, so the appended path matches itself and nothing else.
std::string escape_regex_specials(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (expression_operators.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The site part of an appended line must read back as this one site: no
// "#" (the loader cuts the line there), no blank (the loader removes it and
// joins what is left), no "*" (a wildcard in a domain part), no "/" (it would
// start the pattern's path, compiled as an expression at the next load: a
// CONNECT names its authority whole, "x/(" included), and at least one
// domain part (a domain of only dots matches every host). nullptr when it
// does, else why not.
const char* why_not_one_site(std::string_view authority) {
  if (authority.find_first_of("#*/ \t\v\f\r\n") != std::string_view::npos)
    return "the site's name holds a character that a trustfile line cannot";
  const std::string_view domain = authority.substr(0, port_colon(authority));
  if (split_domain(domain).domain_parts.empty()) return "the site has no host name to write";
  return nullptr;
}

// The public suffix list, from the library's built-in copy or else the
// system's; nullptr when there is none.
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* builtin = psl_builtin();
    return builtin ? builtin : psl_latest(nullptr);
  }();
  return list;
}

// Why a "~" line for this host would trust more than one site, or nullptr.
const char* why_not_whole_site(std::string_view host) {
  host = host.substr(0, host.find('\0'));
  std::string name(host);
  for (char& c : name) c = static_cast<char>(fold_case(static_cast<unsigned char>(c)));
  while (name.ends_with('.')) name.pop_back();  // "co.uk." is "co.uk"
  // An IPv6 address names one machine, whatever its groups.
  if (name.starts_with('[') && numeric_address(name)) return nullptr;
  const std::size_t parts = split_domain(name).domain_parts.size();
  // "~com" would match every host that ends in "com".
  if (parts < 2) return "the site's name is a single label, which every host below it would match";
  // A numeric host in four parts is written as its dotted quad; in fewer, its
  // digits would match as a domain: "~127" trusts every address ending in .127.
  if (numeric_host(name)) {
    if (parts == 4 && name.find("..") == std::string::npos) return nullptr;
    return "the site's address is not written as a full dotted quad";
  }
  if (name.find_first_not_of("0123456789.") == std::string::npos)
    return "the site's address is not written as a full dotted quad";
  const psl_ctx_t* list = suffix_list();
  if (list == nullptr) return "no public suffix list is at hand to tell a registry from a site";
  // "~co.uk" would trust every site registered below it.
  if (psl_is_public_suffix(list, name.c_str()) != 0) return "the site's name is a public suffix";
  return nullptr;
}

// The "~" line that trusts the request's site from now on: the authority,
// and for a user directory ("/~alice/...") the path up to the slash after
// the user name. When no line can say exactly that, *why_not says why.
std::optional<std::string> trusted_site_line(const request_info& req, const char** why_not) {
  // The site as the rules will compare it: a numeric host in its one form,
  // then, when the browser wrote a port, the port the request went to (the
  // text after the colon could read as another one: "h::81", ":h").
  const bool port_written = port_colon(text_or_empty(req.authority)) != std::string::npos;
  const std::string authority = matching_host(text_or_empty(req.host)) +
                                (port_written ? ":" + std::to_string(req.port) : "");
  if ((*why_not = why_not_one_site(authority))) return std::nullopt;
  if ((*why_not = why_not_whole_site(text_or_empty(req.host)))) return std::nullopt;
  std::string path_part;
  const std::string path = matching_path(text_or_empty(req.path));
  if (path.starts_with("/~")) {
    const std::size_t slash = path.find('/', 2);
    if (slash != std::string::npos) path_part = path.substr(0, slash + 1);
  }
  if (path_part.find_first_of("# \t\v\f\r\n") != std::string::npos) {
    *why_not = "the user directory's name holds a blank or a \"#\"";
    return std::nullopt;
  }
  std::string line = "~" + authority + escape_regex_specials(path_part) + "\n";
  if (line.size() > longest_rule_line) {
    *why_not = "the line would be too long for the trustfile";
    return std::nullopt;
  }
  return line;
}

// Appends line to the trustfile with one write on a descriptor opened for
// appending, so lines of processes writing at the same time do not mix. A
// trustfile that cannot be opened, or that is no longer a regular file (a
// FIFO would take the line only while someone reads it), gets one line in
// the log; the request is let through all the same.
void append_to_trustfile(const std::string& line) {
  if (!settings.trustfile_name) return;
  const int saved_errno = errno;
  struct stat status;
  const int fd = open_regular_file(settings.trustfile_name->c_str(), O_WRONLY | O_APPEND, &status);
  if (fd >= 0) {
    if (write(fd, line.data(), line.size()) < 0) {
      // Nothing to report: the site is simply not remembered.
    }
    close(fd);
  } else {
    log_error_text(program_label + ": can't open trustfile '" + *settings.trustfile_name +
                       "' for appending: ",
                   errno);
  }
  errno = saved_errno;
}

// The trusted referrer ("+" line) of conn's trustfile that the referrer
// named in the Referer line matches, or nullptr; *readable is false when the
// line does not read as a URL. The line is read as the URL of a request:
// "Referer: " is dropped and the rest parsed as a GET request line.
const trust_rule* matching_referrer(const std::string& referrer_line, const rule_file& trust_file,
                                    bool* readable) {
  *readable = false;
  if (referrer_line.size() <= 9) return nullptr;
  request_info referrer;
  parse_request_line("GET " + referrer_line.substr(9) + " HTTP/1.0", referrer);
  if (!referrer.full_line) return nullptr;
  *readable = true;
  const url_pattern host = split_domain(matching_host(text_or_empty(referrer.host)));
  const std::string path = matching_path(text_or_empty(referrer.path));
  for (const std::size_t position : trust_file.trusted_referrers) {
    if (position >= trust_file.trusts.size()) continue;
    const trust_rule& rule = trust_file.trusts[position];
    if (rule_matches_request(trust_file, rule.pattern, referrer.port, host, path)) return &rule;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> numeric_host(std::string_view host) {
  const std::optional<net_address> address = numeric_address(host);
  if (!address) return std::nullopt;
  return host_text(*address);
}

std::string matching_host(std::string_view host) {
  if (std::optional<std::string> dotted = numeric_host(host)) return *dotted;
  return std::string(host);
}

std::string matching_path(std::string_view path) {
  path = path.substr(0, path.find('\0'));
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && is_hex_digit(path[i + 1]) &&
        is_hex_digit(path[i + 2])) {
      const auto byte = static_cast<unsigned char>(hex_digit_value(path[i + 1]) * 16 +
                                                   hex_digit_value(path[i + 2]));
      if (is_unreserved(byte)) {
        decoded += static_cast<char>(byte);
        i += 2;
        continue;
      }
    }
    decoded += path[i];
  }
  // Dot segments are a matter of the path alone, not of its query.
  const std::size_t query = decoded.find('?');
  const std::string_view whole(decoded);
  std::string normal = without_dot_segments(whole.substr(0, query));
  if (query != std::string::npos) normal += whole.substr(query);
  return normal;
}

bool domain_matches(const url_pattern& rule, const url_pattern& host) {
  std::size_t i = rule.domain_parts.size();
  std::size_t j = host.domain_parts.size();
  while (i > 0 && j > 0) {
    // Bytes are compared as bytes: a part written in UTF-8 matches the same
    // bytes in the host.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(rule.domain_parts[--i].c_str());
    const unsigned char* h = reinterpret_cast<const unsigned char*>(host.domain_parts[--j].c_str());
    while (*p && *h && *p == fold_case(*h)) {
      ++p;
      ++h;
    }
    // Both parts ended together, or a "*" stands for the rest of the host part.
    if (*p != fold_case(*h) && *p != '*') return false;
  }
  return i == 0;
}

bool pattern_matches_request(const url_pattern& rule, int port, const url_pattern& host,
                             std::string_view path) {
  if (rule.port_number != 0 && rule.port_number != port) return false;
  if (!rule.domain_text.empty() && !domain_matches(rule, host)) return false;
  if (!rule.path_text) return true;
  if (!rule.path_regex) return false;
  const std::string subject(path);
  return regexec(rule.path_regex.get(), subject.c_str(), 0, nullptr, 0) == 0;
}

bool rule_matches_request(const rule_file& version, const stored_pattern& rule, int port,
                          const url_pattern& host, std::string_view path) {
  return pattern_shape_matches(stored_text(version, rule), rule,
                               [&] { return path_expression(version, rule); }, port, host, path);
}

route_decision decide_route(const request_info& req, const conn_state& conn) {
  route_decision decision;
  if (!conn.forward_rules) return decision;
  const rule_file& version = *conn.forward_rules;
  const forward_rule* rule = last_matching_rule(version, version.forwards, req);
  if (!rule || rule->route >= version.routes.size()) return decision;
  decision.rule = rule;
  decision.route = &version.routes[rule->route];
  return decision;
}

const gateway_proto& choose_route(const request_info& req, const conn_state& conn) {
  if (!conn.forward_rules) return default_gateway;  // as decide_route says, without the call
  return *decide_route(req, conn).route;
}

const cookie_rule* find_cookie_rule(const request_info& req, const conn_state& conn) {
  if (!conn.cookie_rules) return nullptr;
  const rule_file& version = *conn.cookie_rules;
  return last_matching_rule(version, version.cookies, req);
}

block_decision decide_block(const request_info& req, const conn_state& conn) {
  block_decision decision;
  if (conn.block_rules) {
    const rule_file& version = *conn.block_rules;
    decision.version = &version;
    decision.rule = last_matching_rule(version, version.blocks, req);
    if (decision.rule) return decision;
  }
  // The blocklists decide what the blockfile leaves undecided.
  decide_by_block_lists(req, conn, &decision);
  return decision;
}

const block_rule* decide_inspect(const request_info& req, const conn_state& conn) {
  if (!conn.inspect_rules) return nullptr;
  const rule_file& version = *conn.inspect_rules;
  return last_matching_rule(version, version.blocks, req);
}

std::optional<std::string> check_block_rules(const request_info& req, const conn_state& conn) {
  if (!conn.block_rules && conn.block_lists.empty()) return std::nullopt;  // nothing to decide
  const block_decision decision = decide_block(req, conn);
  if (!decision.blocked()) return std::nullopt;
  return refusal_reply("blocked", req, stored_text(*decision.version, decision.rule->pattern));
}

trust_decision decide_trust(const request_info& req, const conn_state& conn) {
  trust_decision decision;
  if (!conn.trust_rules) return decision;  // every site is trusted
  const rule_file& trust_file = *conn.trust_rules;
  decision.trusted = false;
  if (const trust_rule* rule = last_matching_rule(trust_file, trust_file.trusts, req)) {
    decision.basis = trust_basis::site_line;
    decision.rule = rule;
    decision.trusted = rule->denies == 0;
    return decision;
  }
  if (!conn.referrer_line) {
    decision.basis = trust_basis::no_referrer;
    return decision;
  }
  bool readable = false;
  decision.rule = matching_referrer(*conn.referrer_line, trust_file, &readable);
  if (!decision.rule) {
    decision.basis = readable ? trust_basis::untrusted_referrer : trust_basis::unreadable_referrer;
    return decision;
  }
  decision.basis = trust_basis::trusted_referrer;
  decision.trusted = true;
  decision.appended_line = trusted_site_line(req, &decision.not_appended);
  return decision;
}

bool may_trust_whole_site(std::string_view host) { return why_not_whole_site(host) == nullptr; }

void append_trusted_site(conn_state& conn) {
  if (!conn.trusted_site_line) return;
  // The site is trusted from now on: the listener reloads the trustfile
  // when it sees the new modification time at its next accept.
  append_to_trustfile(*conn.trusted_site_line);
  conn.trusted_site_line.reset();
}

std::optional<std::string> check_trust_rules(const request_info& req, conn_state& conn) {
  if (!conn.trust_rules) return std::nullopt;  // every site is trusted, as decide_trust says
  const trust_decision decision = decide_trust(req, conn);
  if (decision.trusted) {
    // The line is written only once the site's server (or the parent proxy
    // or SOCKS server on its route) has been reached: append_trusted_site.
    conn.trusted_site_line = decision.appended_line;
    return std::nullopt;
  }
  return refusal_reply("untrusted", req,
                       conn.referrer_line ? std::string_view(*conn.referrer_line) : "undefined");
}

std::string_view refusal_status(const request_info& req) { return req.is_tunnel ? "403" : "202"; }

bool is_image_path(std::string_view path) {
  const std::string folded = lower_ascii(path);
  return folded.find(".gif") != std::string::npos || folded.find(".jpg") != std::string::npos ||
         folded.find(".jpeg") != std::string::npos;
}

}  // namespace mordane
