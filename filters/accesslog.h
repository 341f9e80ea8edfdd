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
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace mordane {

// What the browser got, in the words of the ANSWER field.
enum class access_answer {
  none,            // nothing to log (the browser went away before its request)
  passed,          // relayed to the server (or through the tunnel)
  blocked,         // the blocked reply
  untrusted,       // the untrusted reply
  image,           // the 1x1 image in place of a refusal (mordane-gif)
  page,            // a built-in page
  invalid,         // the 400 reply
  no_domain,       // the 404 reply
  connect_failed,  // the 503 reply
  acl_refused,     // the 503 reply: the access list refused the connection
};
// "passed", "blocked", "untrusted", "image", "page", "invalid", "no-domain",
// "connect-failed", "acl-refused"; "-" for none.
const char* answer_word(access_answer answer);

// The access log's record of one request, filled as the request is served.
struct access_entry {
  timespec began = {};         // CLOCK_REALTIME: the DATE and TIME fields
  timespec began_steady = {};  // CLOCK_MONOTONIC: the duration
  std::string browser;
  std::string method;
  std::string url;
  access_answer answer = access_answer::none;
  int status = 0;  // 0: none sent
  std::uint64_t bytes = 0;
  std::string rule;
};

// A fresh entry for a request of conn that begins now.
access_entry begin_access_entry(const conn_state& conn);
// The method and URL of the parsed request line (left empty for none).
void describe_request(access_entry& entry, const request_info& req);
// The rule field for answer to req with the rule versions of conn: the
// blocking line (blocked; image), the trustfile line or "default"
// (untrusted; image), for passed the trustfile line when a trustfile is in
// force, else the blockfile's exception line, else "default"; the route's
// forwardfile line or "default" for no-domain and connect-failed; the
// aclfile for acl-refused; "-" for the others.
std::string decided_by(access_answer answer, const request_info& req, const conn_state& conn);
// The line for entry, its line feed included, seconds_taken in SECONDS.
std::string access_line(const access_entry& entry, double seconds_taken);
// Writes entry's line to access_stream with one write, the time taken
// measured now; nothing without an accesslog or for an entry without answer.
void write_access_entry(const access_entry& entry);

// The last count lines (without their line ends) of the file open on fd, read
// from its end; at most max_bytes are read, and a line cut there is left out.
std::vector<std::string> last_lines(int fd, std::size_t count, std::size_t max_bytes);
// The built-in page "recent": the last 100 lines of the accesslog as a table,
// every text HTML-escaped, each URL linked to its explanation page.
std::optional<std::string> recent_page(request_info& req, conn_state& conn);

}  // namespace mordane
