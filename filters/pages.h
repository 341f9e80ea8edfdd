// filters/pages.h: the built-in pages the proxy answers itself when a request
// names its own host: the status page, the explanation pages of refused
// requests, explain and the documentation.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace mordane {

// The header lines after the status line, and the page up to its body, the
// title naming the kind of refusal: the same in the 202 replies and the
// explanation pages.
std::string refusal_page_head(std::string_view kind);

struct intercept_row {
  const char* page_name;  // nullptr ends the table
  int compare_len;
  std::optional<std::string> (*page_op)(request_info& req, conn_state& conn);
  // The name is looked for in the path before its query, so that the query
  // may hold a "/" (a URL); otherwise in the last segment of the whole path.
  bool name_before_query = false;
};
extern const intercept_row intercept_table[];

// The row of the built-in page the request names, or nullptr; the path "/"
// (whatever its query) names the index page.
const intercept_row* find_intercept_row(const request_info& req, const conn_state& conn);
// True when the request's host is the proxy's own: explanation_host or
// documentation_host (any letter case, any port), or the listen address as
// host and port (with every interface, localhost and 127.x.x.x on that port).
bool names_the_proxy(const request_info& req);
// The built-in page named by the last path segment, or nullopt; only for a
// request that names the proxy itself.
std::optional<std::string> find_intercept_page(request_info& req, conn_state& conn);
// Both cut req.path at its first "?" or "+" while reading the link.
std::optional<std::string> blocked_explanation_page(request_info& req, conn_state& conn);
std::optional<std::string> untrusted_explanation_page(request_info& req, conn_state& conn);
// The documentation the status page links to: the directives of the
// configuration with their meaning and value in force, questions and
// answers, the copying conditions; each points to "man mordane".
std::optional<std::string> manual_page(request_info& req, conn_state& conn);
std::optional<std::string> questions_page(request_info& req, conn_state& conn);
std::optional<std::string> copying_page(request_info& req, conn_state& conn);
// The root of the proxy's own host ("http://mordane.invalid/"): links to the
// pages above.
std::optional<std::string> index_page(request_info& req, conn_state& conn);

}  // namespace mordane
