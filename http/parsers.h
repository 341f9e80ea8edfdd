// http/parsers.h: the input buffer, case-insensitive comparisons, request-line
// parsing and header rewriting through handler tables.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace mordane {

// ---- input buffer ----------------------------------------------------------
enum class line_result { line, need_more_data, end_of_header };

// Appends count bytes to conn.iob, discarding what was already consumed.
// Returns the number of unread bytes now held; count <= 0 changes nothing.
// -1 (logged, buffer unchanged) when memory runs out.
int iob_append(conn_state& conn, const char* bytes, int count);
// Moves the next line out of conn.iob into *line, without its line end (cut at
// its first CR). need_more_data: no LF buffered yet (a NUL byte hides what
// follows it), and nothing consumed. end_of_header: an empty line, consumed;
// the bytes after it stay buffered for iob_flush.
line_result iob_next_line(conn_state& conn, std::string* line);
// Writes the unread bytes to fd with one sock_write and empties the buffer,
// whatever the write returned. 0 when nothing was unread, else the write's result.
int iob_flush(int fd, conn_state& conn);
// Number of unread bytes in conn.iob.
std::size_t iob_unread(const conn_state& conn);
// True when the line iob_next_line takes next (the unread bytes up to the
// first LF, or all of them) holds a NUL byte: a line that never comes out.
bool iob_line_has_nul(const conn_state& conn);

// ---- text helpers -----------------------------------------------------------
// A-Z to a-z, everything else unchanged.
inline int fold_case(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// text as a C text reads it: up to its first NUL byte (a line read with
// fgets, a field of a rule line).
inline std::string_view as_c_text(std::string_view text) { return text.substr(0, text.find('\0')); }
// text with A-Z folded to a-z, every other byte kept.
std::string lower_ascii(std::string_view text);
// 0 when a and b are equal ignoring ASCII letter case.
int compare_nocase(const char* a, const char* b);
// The n-limited form: stops after n equal pairs or at the end of either text.
int compare_nocase_n(const char* a, const char* b, int n);

// The decimal value at the start of text as the C library's strtol reads it:
// leading white space, an optional sign, a run of digits; 0 when there is
// none. Held to the range of int instead of overflowing.
int read_decimal(std::string_view text);

// ---- header fields ------------------------------------------------------------
// True for the characters of a field name (an RFC 9110 token): letters,
// digits and !#$%&'*+-.^_`|~; never a blank, a control character or a colon.
bool is_token_char(char c);
// True when line begins with a blank or a tab: it continues the field before it.
bool is_continuation(std::string_view line);
// True when line is "name:value" with a name of token characters alone, its
// colon right behind it.
bool is_field_line(std::string_view line);
// True when the browser's header lines from first on are what a server reads
// the way the proxy does: each a field line or a continuation line, at most
// one Host field, and no continuation line behind a Host, Content-Length or
// Transfer-Encoding field (the fields that say where the request goes and
// where it ends).
bool request_fields_sound(const text_list& lines, std::size_t first);

// Where the port of a host[:port] text begins: the first ":" after the "]"
// of a host in brackets ("[::1]:8080"), else the first ":". npos when there
// is none ("[::1]", "example.com").
std::size_t port_colon(std::string_view authority);

// ---- request line -----------------------------------------------------------
// Fills req from a browser's first line; on rejection every text is nullopt.
// Accepts GET, HEAD, POST with an http:// or https:// URL, and CONNECT. A port
// outside 0-65535 rejects the line. An IPv6 host is written in brackets
// ("[::1]:8080") and kept with them in host; brackets around anything but
// an IPv6 address (or followed by anything but a port) reject the line. The line ends at its first NUL or LF.
// Never reads past line, whatever bytes it holds.
void parse_request_line(std::string_view line, request_info& req);
// Sets the six texts to nullopt; port and is_tunnel are left.
void clear_request_info(request_info& req);

// ---- connection management ----------------------------------------------------
// The options that the Connection and Proxy-Connection lines of a header list
// (from line `first` on, continuation lines included), lower case, blanks
// trimmed.
std::vector<std::string> connection_options_of(const text_list& header, std::size_t first = 1);
bool has_option(const std::vector<std::string>& options, std::string_view name);
// Whether a message of this version ("HTTP/1.1") with these options asks for
// its connection to stay open: HTTP/1.1 and later unless "close" is listed,
// HTTP/1.0 only when "keep-alive" is.
bool wants_persistence(std::string_view version, const std::vector<std::string>& options);
// Whether the header holds a field of this name (lower case, without colon)
// from line `first` on.
bool has_field(const text_list& header, std::string_view name, std::size_t first = 1);

// ---- header rewriting ---------------------------------------------------------
// One row of a header handler table; a row whose prefix is nullptr ends it.
struct header_handler {
  const char* prefix;  // lower-case header name, with its colon (except "ua-", "sec-ch-ua")
  int compare_len;     // characters compared, ignoring case
  // The line's replacement (a copy lets it pass), or nullopt to drop it.
  std::optional<std::string> (*handler)(const header_handler& row,
                                        std::string_view line, conn_state& conn);
};
using header_adder = void (*)(conn_state& conn);  // appends lines of its own

extern const header_handler client_header_handlers[];
extern const header_handler server_header_handlers[];
extern const header_adder client_header_adders[];  // ended by nullptr
extern const header_adder server_header_adders[];  // ended by nullptr
extern const char* const default_user_agent;

// The first row whose prefix begins line (ignoring case), or nullptr. A line
// that is nullopt logs "bingo!\n" and matches nothing.
const header_handler* find_header_handler(const std::optional<std::string>& line,
                                          const header_handler* table);
// Rebuilds conn.header_list through table, then adders, into one header: lines
// end in CR LF, an empty line closes it. Caller clears the list.
std::string rewrite_header(const header_handler* table,
                           const header_adder* adders, conn_state& conn);

}  // namespace mordane
