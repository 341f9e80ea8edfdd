// filters/accesslog.h: the access log: one line per request with what the
// browser got and the rule-file line that decided it, written whole to the
// "accesslog" file, and the built-in page "recent" that shows its last lines.
//
// A line has ten fields, each one word, separated by single blanks:
//   DATE TIME BROWSER METHOD URL ANSWER STATUS BYTES SECONDS RULE
//   2027-01-02 23:14:05.123 127.0.0.1 GET http://example.com/ passed 200 5120 0.012 default
// DATE and TIME are the local time the request began, to the millisecond;
// URL is the request's URL as the browser wrote it (host:port for a tunnel);
// STATUS the status sent to the browser; BYTES what was sent to it (header
// and body); SECONDS the time from the request's start to its end; RULE the
// rule-file line that decided, FILE:LINE as --explain names it, "default"
// when rules were asked and no line matched, "-" when no rule decides such an
// answer. A field with nothing to say is "-"; a blank or control byte in a
// field is written as %XX, so that every line splits into the same ten fields.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace mordane {

// The ANSWER field: "passed", "blocked", "untrusted", "image", "page",
// "invalid", "no-domain", "connect-failed", "acl-refused"; "-" for none.
const char* answer_word(access_answer answer);

// Starts conn.access afresh for a request that begins now.
void begin_access_record(conn_state& conn);
// The RULE field for answer to req with the rule versions of conn: the
// blocking line (blocked; image), the trustfile line or "default"
// (untrusted; image), for passed the trustfile line when a trustfile is in
// force, else the blockfile's exception line, else "default"; the route's
// forwardfile line or "default" for no-domain and connect-failed; the
// aclfile's deny line or "default" for acl-refused (the refusal the access
// list made last in this process); "-" for the others.
std::string decided_by(access_answer answer, const request_info& req, const conn_state& conn);
// The line of the request conn serves (conn.request, conn.access), its line
// feed included, with seconds_taken as SECONDS.
std::string access_line(const conn_state& conn, double seconds_taken);
// Writes that line to access_stream with one write, the time taken measured
// now; nothing without an accesslog or for a request without an answer.
void write_access_line(const conn_state& conn);

// The last count lines (without their line ends) of the file open on fd, read
// from its end; at most max_bytes are read, and a line cut there is left out.
std::vector<std::string> last_lines(int fd, std::size_t count, std::size_t max_bytes);
// The built-in page "recent": the last 100 lines of the accesslog as a table,
// every text HTML-escaped, each URL linked to its explanation page.
std::optional<std::string> recent_page(request_info& req, conn_state& conn);

}  // namespace mordane
