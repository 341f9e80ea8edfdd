// filters/filters.h: the per-request decisions taken from the rule files (route,
// cookies, block, trust), the replies they produce, and the built-in pages.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "rules/loaders.h"

namespace mordane {

// The host written into the links of the blocked and untrusted replies.
extern const char* const explanation_host;

// The domain test: the rule's parts compared right to left with the host's.
bool domain_matches(const url_pattern& rule, const url_pattern& host);
// Port, then domain, then the anchored case-insensitive path.
bool pattern_matches_request(const url_pattern& rule, int port,
                             const url_pattern& host, std::string_view path);
// The same test for a rule as version stores it.
bool rule_matches_request(const rule_file& version, const stored_pattern& rule, int port,
                          const url_pattern& host, std::string_view path);

// The route of the last matching forwardfile line, else default_gateway.
const gateway_proto& choose_route(const request_info& req, const conn_state& conn);
// The last matching cookiefile rule, or nullptr.
const cookie_rule* find_cookie_rule(const request_info& req, const conn_state& conn);
// The blocked reply, or nullopt when the request may go on.
std::optional<std::string> check_block_rules(const request_info& req, const conn_state& conn);
// The untrusted reply, or nullopt; a trusted referrer appends a "~" line to
// the trustfile.
std::optional<std::string> check_trust_rules(const request_info& req, conn_state& conn);

// ---- built-in pages ---------------------------------------------------------------
struct intercept_row {
  const char* page_name;  // nullptr ends the table
  int compare_len;
  std::optional<std::string> (*page_op)(request_info& req, conn_state& conn);
};
extern const intercept_row intercept_table[];

// The built-in page named by the last path segment, or nullopt.
std::optional<std::string> find_intercept_page(request_info& req, conn_state& conn);
// Both cut req.path at its first "?" or "+" while reading the link.
std::optional<std::string> blocked_explanation_page(request_info& req, conn_state& conn);
std::optional<std::string> untrusted_explanation_page(request_info& req, conn_state& conn);

}  // namespace mordane
