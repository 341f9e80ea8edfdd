// filters/filters.h: the per-request decisions taken from the rule files (route,
// cookies, block, trust) and the replies they produce; the built-in pages are
// filters/pages.h.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "rules/loaders.h"

namespace mordane {

// The host written into the links of the blocked and untrusted replies.
extern const char* const explanation_host;

// A host as the rules see it. A numeric host is read as the connect reads it
// (inet_aton: "2130706433", "0x7f000001", "0177.0.0.1" and "127.1" are all
// 127.0.0.1) and given in dotted-quad form; an IPv6 address ("[::1]") in its
// RFC 5952 form in brackets ("[0:0::01]" is "[::1]"), or as the dotted quad
// it maps ("[::ffff:7f00:1]" is 127.0.0.1); nullopt for a host name.
std::optional<std::string> numeric_host(std::string_view host);
// numeric_host's form, or the host unchanged when it is a name.
std::string matching_host(std::string_view host);
// A path as the rules see it: percent-escapes of letters, digits and "-._~"
// decoded, then the "." and ".." segments of the path (not of its query)
// resolved. What goes to the server is the path as the browser wrote it.
std::string matching_path(std::string_view path);

// The domain test: the rule's parts compared right to left with the host's.
bool domain_matches(const url_pattern& rule, const url_pattern& host);
// Port, then domain, then the anchored case-insensitive path. The decisions
// compare stored patterns (rule_matches_request); this form on a whole
// url_pattern is the reference the tests hold them against.
bool pattern_matches_request(const url_pattern& rule, int port,
                             const url_pattern& host, std::string_view path);
// The same test for a rule as version stores it.
bool rule_matches_request(const rule_file& version, const stored_pattern& rule, int port,
                          const url_pattern& host, std::string_view path);

// ---- the decisions ----------------------------------------------------------------
// Each decision is taken once, by the function named decide_* or find_*,
// which also says which rule decided (the rule keeps its line); the serving
// path takes its verdict from it and an explanation reports it.

// The route and the forwardfile rule that chose it (nullptr: no rule matched,
// or no forwardfile: the route is default_gateway).
struct route_decision {
  const forward_rule* rule = nullptr;
  const gateway_proto* route = &default_gateway;
};
route_decision decide_route(const request_info& req, const conn_state& conn);
// The route of the last matching forwardfile line, else default_gateway.
const gateway_proto& choose_route(const request_info& req, const conn_state& conn);

// The last matching cookiefile rule, or nullptr.
const cookie_rule* find_cookie_rule(const request_info& req, const conn_state& conn);

// The rule-file line that decides whether a request is blocked: a line of
// the blockfile, or of a blocklist where the blockfile has none for the
// request; a blocking line, an exception line, or none.
struct block_decision {
  const rule_file* version = nullptr;  // the version that holds rule
  const block_rule* rule = nullptr;
  bool blocked() const { return rule != nullptr && rule->denies != 0; }
};
block_decision decide_block(const request_info& req, const conn_state& conn);
// The blocked reply, or nullopt when the request may go on.
std::optional<std::string> check_block_rules(const request_info& req, const conn_state& conn);

// The inspectfile line that decides whether a CONNECT to req's host and
// port is inspected: an inspecting line (denies 1), a "~" line, or nullptr
// (no line matches, or no inspectfile): not inspected.
const block_rule* decide_inspect(const request_info& req, const conn_state& conn);
inline bool inspected(const block_rule* decision) {
  return decision != nullptr && decision->denies != 0;
}

// What the trust decision rests on.
enum class trust_basis {
  no_trustfile,          // trusted: no trustfile is configured
  site_line,             // a line of the trustfile matches the site: rule decides
  trusted_referrer,      // no line matches the site; rule is the "+" line the referrer matches
  no_referrer,           // untrusted: no line matches the site and there is no Referer
  unreadable_referrer,   // untrusted: the Referer does not read as a URL
  untrusted_referrer,    // untrusted: no "+" line matches the referrer
};
struct trust_decision {
  trust_basis basis = trust_basis::no_trustfile;
  bool trusted = true;
  const trust_rule* rule = nullptr;  // with site_line and trusted_referrer
  // With trusted_referrer: the "~" line that trusts the site from now on,
  // or, when no line can say exactly that, why none is written.
  std::optional<std::string> appended_line;
  const char* not_appended = nullptr;
};
trust_decision decide_trust(const request_info& req, const conn_state& conn);
// The untrusted reply, or nullopt. A request from a trusted referrer passes,
// and conn.trusted_site_line gets the "~" line that trusts its site from now
// on (none when no line can say exactly that).
std::optional<std::string> check_trust_rules(const request_info& req, conn_state& conn);
// Appends conn.trusted_site_line to the trustfile, once. Request processing
// calls it when the connection to the site (or its parent proxy or SOCKS
// server) is open, so a name that leads nowhere is never written. A trustfile
// that cannot be opened for appending gets a line in the log.
void append_trusted_site(conn_state& conn);
// False for a host whose "~" line would trust more than one site: a single
// label ("com"), digits and dots short of a full dotted quad ("127", "10.1"),
// or a public suffix ("co.uk", "github.io").
bool may_trust_whole_site(std::string_view host);

// The status of the blocked and untrusted replies: 403 for a tunnel, which a
// 2xx would open, else 202.
std::string_view refusal_status(const request_info& req);
// True when the answer of a filter goes out as the 1x1 image in mordane-gif:
// the path, letters A to Z folded, holds ".gif", ".jpg" or ".jpeg".
bool is_image_path(std::string_view path);

}  // namespace mordane
