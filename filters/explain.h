// filters/explain.h: why the proxy answers a URL as it does: the decisions it
// takes for a GET of the URL (route, cookies, block, trust), each with the
// rule-file line that made it, and what the browser gets; for the command
// line and for the built-in page "explain".
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace mordane {

// The request line a browser sends for url through a proxy: "GET url
// HTTP/1.0"; a URL with a scheme and no path gets the "/" a browser adds
// ("http://example.com" is "http://example.com/"); a URL without a scheme is
// taken as http:// unless it is a host and a port alone ("example.com:443"),
// which is a CONNECT.
std::string explained_request_line(std::string_view url);

// The decisions for the request line, taken by the functions that serve
// requests with the rule-file versions of conn, and the Referer line
// "Referer: " + referrer when a referrer is given. One line each, in the
// order the proxy takes them ("route", "cookies", "block", "trust", then
// "answer"), without line ends. Nothing is written anywhere: a trusted
// referrer only says which line it would append.
std::vector<std::string> explain_request(std::string_view request_line,
                                         const std::optional<std::string>& referrer,
                                         const conn_state& conn);

// The rule file whose line blocks a GET of url (read as
// explained_request_line reads it) with the versions of conn, as the blocked
// explanation page names it: "blockfile", or "blocklist 'NAME'" with the
// name the configuration gives; nullopt when no line blocks it.
std::optional<std::string> blocking_file(std::string_view url, const conn_state& conn);

// Where a rule of version stands, as the explanation names it: "FILE:LINE",
// the file as the configuration names it ("?" for a version conn does not
// hold).
std::string rule_location(const conn_state& conn, const rule_file& version, std::uint32_t line);

// The top of a page of the proxy's own that is never kept (explain,
// recent): its header with no-cache, the title, the brand.
std::string fresh_page_top(std::string_view title);

// The built-in page "explain": the path "/explain?URL" (the URL as the
// browser sent it, not decoded) answered with the lines for a GET of URL
// without a referrer, HTML-escaped.
std::optional<std::string> explain_page(request_info& req, conn_state& conn);

}  // namespace mordane
