// http/parsers.cc: the input buffer, case-insensitive comparisons, request-line
// parsing and header rewriting through handler tables.
#include "http/parsers.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <new>
#include <vector>

#include "http/encode.h"
#include "http/ssplit.h"

namespace mordane {

// ---- input buffer ----------------------------------------------------------

int iob_append(conn_state& conn, const char* bytes, int count) {
  struct iob& buffer = conn.iob;
  if (count <= 0) return static_cast<int>(iob_unread(conn));
  try {
    // Only unread bytes are kept: what was taken out never comes back.
    buffer.data.erase(0, buffer.next_unread);
    buffer.next_unread = 0;
    buffer.data.append(bytes, static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    const int err = errno != 0 ? errno : ENOMEM;
    log_error_text(program_label + ": malloc() iob failed\n", err);
    return -1;
  }
  return static_cast<int>(buffer.data.size());
}

line_result iob_next_line(conn_state& conn, std::string* line) {
  assert(line != nullptr);
  struct iob& buffer = conn.iob;
  line->clear();
  // The unread data is searched as a C text: a NUL byte hides what follows it.
  const std::string_view unread(buffer.data.c_str() + buffer.next_unread);
  const std::size_t lf = unread.find('\n');
  if (lf == std::string_view::npos) return line_result::need_more_data;
  buffer.next_unread += lf + 1;
  // A CR anywhere ends the line: CR LF and a bare LF end lines alike.
  const std::string_view text = unread.substr(0, std::min(lf, unread.find('\r')));
  if (text.empty()) return line_result::end_of_header;
  line->assign(text);
  return line_result::line;
}

int iob_flush(int fd, conn_state& conn) {
  struct iob& buffer = conn.iob;
  const std::size_t unread = iob_unread(conn);
  if (unread == 0) return 0;
  const int written = sock_write(fd, buffer.data.data() + buffer.next_unread,
                                 static_cast<int>(std::min<std::size_t>(unread, INT_MAX)));
  // Emptied whatever the write did: the bytes are not offered a second time.
  buffer.data.clear();
  buffer.next_unread = 0;
  return written;
}

std::size_t iob_unread(const conn_state& conn) {
  return conn.iob.data.size() - conn.iob.next_unread;
}

bool iob_line_has_nul(const conn_state& conn) {
  const std::string_view unread = std::string_view(conn.iob.data).substr(conn.iob.next_unread);
  return unread.substr(0, unread.find('\n')).find('\0') != std::string_view::npos;
}

// ---- text helpers -----------------------------------------------------------

int read_decimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;  // saturates
  }
  if (negative) return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(fold_case(c));
  return lowered;
}

namespace {
int folded(const char* p) { return fold_case(static_cast<unsigned char>(*p)); }
}  // namespace

int compare_nocase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (*a != *b && folded(a) != folded(b)) break;
  return folded(a) - folded(b);
}

int compare_nocase_n(const char* a, const char* b, int n) {
  if (n <= 0) return 0;
  for (int counted = 0; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (*a != *b && folded(a) != folded(b)) break;
    if (++counted == n) break;
  }
  return folded(a) - folded(b);
}

// ---- header fields ------------------------------------------------------------

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_continuation(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

bool is_field_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  return std::all_of(name.begin(), name.end(), is_token_char);
}

bool request_fields_sound(const text_list& lines, std::size_t first) {
  int hosts = 0;
  bool folding_forbidden = false;  // the field before may have no continuation
  for (std::size_t i = first; i < lines.items.size(); ++i) {
    if (!lines.items[i]) continue;
    const std::string& line = *lines.items[i];
    if (is_continuation(line)) {
      if (folding_forbidden) return false;
      continue;
    }
    if (!is_field_line(line)) return false;
    const bool host = compare_nocase_n(line.c_str(), "host:", 5) == 0;
    hosts += host ? 1 : 0;
    folding_forbidden = host || compare_nocase_n(line.c_str(), "content-length:", 15) == 0 ||
                        compare_nocase_n(line.c_str(), "transfer-encoding:", 18) == 0;
  }
  return hosts <= 1;
}

std::size_t port_colon(std::string_view authority) {
  const std::size_t close = authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
  return authority.find(':', close == std::string_view::npos ? 0 : close);
}

// ---- request line -----------------------------------------------------------

namespace {

// The port as the decimal conversion reads it (blanks, a sign, leading digits;
// 0 without digits), or nullopt when it names no possible TCP port.
std::optional<int> port_value(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 65535) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < 0) return std::nullopt;
  return static_cast<int>(value);
}

// Fills method, version, authority and path (the latter two only when the
// line has a usable URL) from the three words of a request line.
void parse_words(const std::vector<std::string_view>& words, request_info& req) {
  const std::string method(words[0]);
  const std::string url(words[1]);
  if (compare_nocase(method.c_str(), "connect") == 0) {
    req.is_tunnel = 1;
    req.method = method;
    req.authority = url;
    req.version = std::string(words[2]);
    return;
  }
  if (compare_nocase(method.c_str(), "get") != 0 && compare_nocase(method.c_str(), "head") != 0 &&
      compare_nocase(method.c_str(), "post") != 0)
    return;
  req.is_tunnel = 0;
  req.method = method;
  req.version = std::string(words[2]);
  std::string_view rest;
  if (compare_nocase_n(url.c_str(), "http://", 7) == 0)
    rest = std::string_view(url).substr(7);
  else if (compare_nocase_n(url.c_str(), "https://", 8) == 0)
    rest = std::string_view(url).substr(8);
  else
    return;
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return;
  req.path = std::string(rest.substr(slash));
  req.authority = std::string(rest.substr(0, slash));
}

}  // namespace

void parse_request_line(std::string_view line, request_info& req) {
  req = request_info{};
  // The line is a C text ending at its first NUL, and a line ends at its LF;
  // full_line holds exactly what was parsed.
  line = line.substr(0, std::min(line.find('\0'), line.find('\n')));
  req.full_line = std::string(line);

  std::vector<std::string_view> words;
  if (ssplit(line, " \r\n", &words, 10, true, true) == 3) parse_words(words, req);
  if (!req.authority) {
    clear_request_info(req);
    return;
  }

  if (req.authority->starts_with('[')) {
    // An IPv6 host: the brackets hold the address, then nothing or a port.
    const std::string_view authority = *req.authority;
    const std::size_t close = authority.find(']');
    const std::string_view after =
        close == std::string_view::npos ? "" : authority.substr(close + 1);
    const std::string_view host = authority.substr(0, close + 1);
    // numeric_address reads only IPv6 text inside brackets.
    if (close != std::string_view::npos && numeric_address(host)) {
      // A bare colon gives port 80, as after a host name.
      if (after.empty() || after == ":") {
        req.host = std::string(host);
        req.port = 80;
      } else if (after[0] == ':' && after.find(':', 1) == std::string_view::npos) {
        // One port, as "h:1:2" has no host and port either.
        if (const std::optional<int> port = port_value(after.substr(1))) {
          req.host = std::string(host);
          req.port = *port;
        }
      }
    }
  } else {
    std::vector<std::string_view> parts;
    const int count = ssplit(*req.authority, ":", &parts, 10, true, true);
    if (count == 1) {
      req.host = std::string(parts[0]);
      req.port = 80;
    } else if (count == 2) {
      if (const std::optional<int> port = port_value(parts[1])) {
        req.host = std::string(parts[0]);
        req.port = *port;
      }
    }
  }
  if (!req.host) {
    clear_request_info(req);
    return;
  }
  if (!req.path) req.path = std::string();
}

void clear_request_info(request_info& req) {
  req.full_line.reset();
  req.method.reset();
  req.host.reset();
  req.authority.reset();
  req.path.reset();
  req.version.reset();
}

// ---- connection management ----------------------------------------------------

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The lower-case name of a field line ("" for a continuation or no colon).
std::string field_name(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.starts_with(' ') || line.starts_with('\t'))
    return std::string();
  return lower_ascii(line.substr(0, colon));
}

}  // namespace

std::vector<std::string> connection_options_of(const text_list& header, std::size_t first) {
  std::vector<std::string> options;
  bool in_connection = false;
  for (std::size_t i = first; i < header.items.size(); ++i) {
    if (!header.items[i]) continue;
    std::string_view line = *header.items[i];
    const bool continuation = line.starts_with(' ') || line.starts_with('\t');
    if (!continuation) {
      const std::string name = field_name(line);
      in_connection = name == "connection" || name == "proxy-connection";
      if (!in_connection) continue;
      line.remove_prefix(line.find(':') + 1);
    } else if (!in_connection) {
      continue;
    }
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t comma = std::min(line.find(',', at), line.size());
      const std::string_view option = trimmed(line.substr(at, comma - at));
      if (!option.empty()) options.push_back(lower_ascii(option));
      at = comma + 1;
    }
  }
  return options;
}

bool has_option(const std::vector<std::string>& options, std::string_view name) {
  return std::find(options.begin(), options.end(), name) != options.end();
}

bool wants_persistence(std::string_view version, const std::vector<std::string>& options) {
  if (has_option(options, "close")) return false;
  if (compare_nocase_n(std::string(version).c_str(), "http/1.", 7) != 0) return false;
  if (version.size() == 8 && version[7] == '0') return has_option(options, "keep-alive");
  return version.size() == 8 && version[7] >= '1' && version[7] <= '9';
}

bool has_field(const text_list& header, std::string_view name, std::size_t first) {
  for (std::size_t i = first; i < header.items.size(); ++i)
    if (header.items[i] && field_name(*header.items[i]) == name) return true;
  return false;
}

// ---- header rewriting ---------------------------------------------------------

const char* const default_user_agent = "User-Agent: Mozilla (OS/2; I; OS/2 Warp)";

namespace {

bool scanning() { return (settings.debug_flags & debug_scan) != 0; }

// A handler's short verdict, written between "scan: <line>" and its line end.
void verdict(const char* text) {
  if (scanning()) log_text(text);
}

// The value of a header line: what follows the name, its colon and the one
// character after it (normally a blank), or "" when the line is shorter.
std::string_view header_value(const header_handler& row, std::string_view line) {
  const std::size_t start = static_cast<std::size_t>(row.compare_len) + 1;
  return start < line.size() ? line.substr(start) : std::string_view();
}

std::optional<std::string> pass(std::string_view line) { return std::string(line); }

std::optional<std::string> drop_header(const header_handler&, std::string_view, conn_state&) {
  verdict(" crunch!");
  return std::nullopt;
}

std::optional<std::string> referer_handler(const header_handler& row, std::string_view line,
                                           conn_state& conn) {
  // Keep a copy of the Referer line: the trust decision runs after the header
  // has been rebuilt and the original line is gone.
  conn.referrer_line = std::string(line);
  const std::optional<std::string>& setting = settings.referrer_setting;
  if (!setting) return drop_header(row, line, conn);
  if (setting->starts_with('.')) return pass(line);
  if (setting->starts_with('@')) {
    if (conn.cookie_send_ok) return pass(line);
    return drop_header(row, line, conn);
  }
  verdict(" modified");
  return "Referer: " + *setting;
}

std::optional<std::string> user_agent_handler(const header_handler&, std::string_view line,
                                              conn_state& conn) {
  const std::optional<std::string>& setting = settings.user_agent_setting;
  if (setting && setting->starts_with('.')) return pass(line);
  if (setting && setting->starts_with('@') && conn.cookie_send_ok) return pass(line);
  if (!setting || setting->starts_with('@')) {
    verdict(" default");
    return std::string(default_user_agent);
  }
  verdict(" modified");
  return "User-Agent: " + *setting;
}

// UA-* lines, and the Sec-CH-UA* client hints by which Chromium repeats its
// name, version and platform on https, follow the user-agent setting, but a
// made-up value has nothing to put in them: they pass or go.
std::optional<std::string> ua_handler(const header_handler& row, std::string_view line,
                                      conn_state& conn) {
  const std::optional<std::string>& setting = settings.user_agent_setting;
  if (setting && setting->starts_with('.')) return pass(line);
  if (setting && setting->starts_with('@') && conn.cookie_send_ok) return pass(line);
  return drop_header(row, line, conn);
}

std::optional<std::string> from_handler(const header_handler& row, std::string_view line,
                                        conn_state& conn) {
  const std::optional<std::string>& setting = settings.from_setting;
  if (!setting) return drop_header(row, line, conn);
  if (setting->starts_with('.')) return pass(line);
  verdict(" modified");
  return "From: " + *setting;
}

// The browser's cookies reach the server only through cookie_adder, joined
// with the wafers into one line.
std::optional<std::string> cookie_handler(const header_handler& row, std::string_view line,
                                          conn_state& conn) {
  if (conn.cookie_send_ok)
    text_list_append(conn.cookie_values, header_value(row, line));
  else
    verdict(" crunch!");
  return std::nullopt;
}

std::optional<std::string> forwarded_for_handler(const header_handler&, std::string_view line,
                                                 conn_state& conn) {
  if (settings.forwarded_header_on) conn.forwarded_for_line = std::string(line);
  return std::nullopt;
}

// Jar records this process dropped since the jarfile last took one.
std::uint64_t jar_records_dropped = 0;

// One record to the jarfile; when it takes records again after dropping
// some, the log says how many it missed.
void write_jar_record(std::string_view record) {
  const std::uint64_t dropped = jar_records_dropped;
  if (!write_record_to(jar_stream, record, &jar_records_dropped) || dropped == 0) return;
  jar_records_dropped = 0;
  log_printf("%s: %llu jarfile records dropped: the jarfile did not take them\n",
             program_label.c_str(), static_cast<unsigned long long>(dropped));
}

// Every cookie a server sets is recorded, accepted or not, under the host the
// browser asked for.
std::optional<std::string> set_cookie_handler(const header_handler& row, std::string_view line,
                                              conn_state& conn) {
  if (jar_stream != nullptr) {
    std::string record = conn.request.host.value_or("");
    record += '\t';
    record += header_value(row, line);
    record += '\n';
    write_jar_record(record);
  }
  if (conn.cookie_accept_ok) return pass(line);
  return drop_header(row, line, conn);
}

// The lines that manage one connection (RFC 9110 section 7.6.1) are the
// proxy's own business on each side: removed, and rebuilt by the adders. A
// tunnel's header belongs to the tunnelled exchange and keeps them.
std::optional<std::string> hop_by_hop_handler(const header_handler& row, std::string_view line,
                                              conn_state& conn) {
  if (conn.request.is_tunnel) return pass(line);
  return drop_header(row, line, conn);
}

// The server gets the Host of the URL the rules decided on, whatever the
// browser wrote: a site the rules refuse, named in Host in front of a URL
// they let pass, would otherwise reach a server that serves both.
std::optional<std::string> host_handler(const header_handler& row, std::string_view line,
                                        conn_state& conn) {
  if (!conn.request.authority) return drop_header(row, line, conn);
  std::string own = "Host: " + *conn.request.authority;
  if (own == line) return pass(line);
  verdict(" modified");
  return own;
}

// Upgrade passes when the protocol switch is what this message is about: the
// browser's request that lists "upgrade" in its Connection header, and the
// server's 101 answer to it.
std::optional<std::string> upgrade_handler(const header_handler& row, std::string_view line,
                                           conn_state& conn) {
  if (conn.request.is_tunnel || conn.upgrade_requested) return pass(line);
  return drop_header(row, line, conn);
}

std::optional<std::string> server_upgrade_handler(const header_handler& row, std::string_view line,
                                                  conn_state& conn) {
  if (conn.upgrade_accepted) return pass(line);
  return drop_header(row, line, conn);
}

void add_line(conn_state& conn, const std::string& line) {
  if (scanning()) log_text("addh: " + line + "\r\n");
  text_list_append(conn.header_list, line);
}

// One Cookie line: the browser's own cookies (collected only where the cookie
// rule allows sending), then every wafer.
void cookie_adder(conn_state& conn) {
  std::optional<std::string> joined;
  auto join = [&joined](std::string_view text) {
    if (joined) *joined += "; ";
    if (text.empty()) return;
    if (!joined) joined.emplace();
    *joined += text;
  };
  for (const auto& value : conn.cookie_values.items) join(value.value_or(""));
  for (const auto& wafer : settings.wafer_texts.items)
    join(encode_by_table(cookie_code_table, wafer.value_or("")));
  if (joined) add_line(conn, "Cookie: " + *joined);
}

void forwarded_for_adder(conn_state& conn) {
  if (!settings.forwarded_header_on) return;
  if (conn.forwarded_for_line)
    add_line(conn, *conn.forwarded_for_line + ", " + conn.client_addr_text);
  else
    add_line(conn, "X-Forwarded-For: " + conn.client_addr_text);
}

void added_headers_adder(conn_state& conn) {
  for (const auto& line : settings.added_headers.items)
    if (line) add_line(conn, *line);
}

// What the proxy asks of the server's connection: to stay open while the
// browser's does, to switch protocols, or to close.
void request_connection_adder(conn_state& conn) {
  if (conn.request.is_tunnel) return;
  if (conn.upgrade_requested)
    add_line(conn, "Connection: Upgrade");
  else
    add_line(conn, conn.keep_browser ? "Connection: keep-alive" : "Connection: close");
}

// What the browser is told of its connection after this response.
void response_connection_adder(conn_state& conn) {
  if (conn.request.is_tunnel) return;
  if (conn.upgrade_accepted)
    add_line(conn, "Connection: Upgrade");
  else
    add_line(conn, conn.response_keeps ? "Connection: keep-alive" : "Connection: close");
}

}  // namespace

// Browser headers that speak about the user or the connection; the first
// matching row decides.
const header_handler client_header_handlers[] = {
    {.prefix = "referer:", .compare_len = 8, .handler = referer_handler},
    {.prefix = "user-agent:", .compare_len = 11, .handler = user_agent_handler},
    {.prefix = "ua-", .compare_len = 3, .handler = ua_handler},
    {.prefix = "sec-ch-ua", .compare_len = 9, .handler = ua_handler},
    {.prefix = "from:", .compare_len = 5, .handler = from_handler},
    {.prefix = "cookie:", .compare_len = 7, .handler = cookie_handler},
    {.prefix = "x-forwarded-for:", .compare_len = 16, .handler = forwarded_for_handler},
    {.prefix = "proxy-connection:", .compare_len = 17, .handler = drop_header},
    {.prefix = "connection:", .compare_len = 11, .handler = hop_by_hop_handler},
    {.prefix = "keep-alive:", .compare_len = 11, .handler = hop_by_hop_handler},
    {.prefix = "te:", .compare_len = 3, .handler = hop_by_hop_handler},
    {.prefix = "trailer:", .compare_len = 8, .handler = hop_by_hop_handler},
    {.prefix = "upgrade:", .compare_len = 8, .handler = upgrade_handler},
    {.prefix = "host:", .compare_len = 5, .handler = host_handler},
    {.prefix = nullptr, .compare_len = 0, .handler = nullptr},
};

// Server headers: cookies the server sets, and the connection's lifetime.
const header_handler server_header_handlers[] = {
    {.prefix = "set-cookie:", .compare_len = 11, .handler = set_cookie_handler},
    {.prefix = "connection:", .compare_len = 11, .handler = hop_by_hop_handler},
    {.prefix = "keep-alive:", .compare_len = 11, .handler = hop_by_hop_handler},
    {.prefix = "proxy-connection:", .compare_len = 17, .handler = hop_by_hop_handler},
    {.prefix = "te:", .compare_len = 3, .handler = hop_by_hop_handler},
    {.prefix = "trailer:", .compare_len = 8, .handler = hop_by_hop_handler},
    {.prefix = "upgrade:", .compare_len = 8, .handler = server_upgrade_handler},
    {.prefix = nullptr, .compare_len = 0, .handler = nullptr},
};

// Lines of the proxy's own, in this order behind the surviving header lines.
const header_adder client_header_adders[] = {
    cookie_adder, forwarded_for_adder, added_headers_adder, request_connection_adder, nullptr,
};
const header_adder server_header_adders[] = {response_connection_adder, nullptr};

const header_handler* find_header_handler(const std::optional<std::string>& line,
                                          const header_handler* table) {
  if (!line) {
    log_text("bingo!\n");
    return nullptr;
  }
  for (const header_handler* row = table; row->prefix != nullptr; ++row)
    if (compare_nocase_n(line->c_str(), row->prefix, row->compare_len) == 0) return row;
  return nullptr;
}

namespace {

// A line that the header's Connection field names belongs to the connection
// and goes; never the fields that frame the body or name the host, which the
// proxy has read as they are and which must reach the server as they were.
bool named_by_connection(const conn_state& conn, std::string_view line) {
  if (conn.connection_options.empty() || conn.request.is_tunnel) return false;
  const std::string name = field_name(line);
  if (name.empty() || name == "content-length" || name == "transfer-encoding" || name == "host" ||
      name == "upgrade")  // its own handler decides
    return false;
  return has_option(conn.connection_options, name);
}

}  // namespace

std::string rewrite_header(const header_handler* table, const header_adder* adders,
                           conn_state& conn) {
  // A line that begins with a blank or a tab continues the field before it:
  // it stays only where that field passed unchanged. Behind the request or
  // status line it continues nothing and goes.
  bool field_kept = false;
  bool first = true;
  for (std::optional<std::string>& item : conn.header_list.items) {
    // The handler's verdict joins the held line, written whole at its end.
    if (scanning()) log_hold("scan: " + (item ? *item : std::string()));
    const bool continuation = item && !first && is_continuation(*item);
    if (continuation) {
      if (!field_kept) {
        verdict(" crunch!");
        item.reset();
      }
    } else if (!first && item && named_by_connection(conn, *item)) {
      verdict(" crunch!");
      item.reset();
      field_kept = false;
    } else if (const header_handler* row = find_header_handler(item, table)) {
      std::optional<std::string> result = row->handler(*row, *item, conn);
      field_kept = !first && result && *result == *item;
      item = std::move(result);
    } else {
      field_kept = !first && item.has_value();
    }
    first = false;
    if (scanning()) log_complete("\n");
  }
  for (const header_adder* adder = adders; *adder != nullptr; ++adder) (*adder)(conn);
  text_list_append(conn.header_list, "");
  return text_list_join(conn.header_list);
}

}  // namespace mordane
