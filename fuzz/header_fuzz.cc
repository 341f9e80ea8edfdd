// fuzz/header_fuzz.cc: the input buffer and header rewriting. The bytes after
// two setting bytes and four chunk-size bytes are appended to a connection's
// input buffer in chunks, as reads from a socket would bring them; the lines
// taken out form a browser header, rewritten with the client handlers and
// adders, and then a server header, rewritten with the server ones.
//
// Properties: the lines do not depend on how the bytes were chunked, never
// hold a CR, LF or NUL, and the buffer keeps exactly the bytes not taken out;
// a line end that has come and does not come out is behind a NUL the buffer
// reports; a rewritten header is the surviving lines, each ended by CR LF,
// closed by an empty line, and holds none of the lines the settings say must
// go; every Host line the server gets is the URL's authority; a browser
// header found sound rewrites to field lines with a name of token characters
// right before the colon, and continuations, with at most one Host line.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "http/parsers.h"

using mordane_fuzz::require;
using namespace mordane;

namespace {

// One result of iob_next_line: a line, or the end of a header.
struct event {
  bool end_of_header;
  std::string line;
  std::size_t end;  // bytes of the stream taken out once it has come
  bool operator==(const event&) const = default;
};

// The events of the whole stream taken at once: lines end at LF, a line is
// cut at its first CR, a NUL hides everything behind it from the LF search.
std::vector<event> reference_events(std::string_view stream) {
  std::vector<event> events;
  std::size_t pos = 0;
  for (;;) {
    std::string_view unread = stream.substr(pos);
    unread = unread.substr(0, unread.find('\0'));
    const std::size_t lf = unread.find('\n');
    if (lf == std::string_view::npos) break;
    std::string_view text = unread.substr(0, lf);
    text = text.substr(0, text.find('\r'));
    pos += lf + 1;
    events.push_back({text.empty(), std::string(text), pos});
  }
  return events;
}

// Written out here rather than taken from the module under test.
bool begins_nocase(const std::string& line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] + 32) : line[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// A field line as RFC 9110 spells it: a name of visible ASCII bytes other
// than the separators, then the colon.
bool spelled_as_field(const std::string& line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"(),/;<=>?@[\\]{}").find(line[i]) !=
                                      std::string_view::npos)
      return false;
  }
  return true;
}

int count_nocase(const std::vector<std::string>& lines, const char* prefix) {
  int count = 0;
  for (const std::string& line : lines) count += begins_nocase(line, prefix) ? 1 : 0;
  return count;
}

// The settings the first two bytes choose; every text is one the
// configuration reader could have produced (no CR, LF or "#").
void choose_settings(std::uint8_t a, std::uint8_t b, conn_state& conn) {
  static const char* const referrers[] = {nullptr, ".", "@", "http://www.example.com/"};
  static const char* const user_agents[] = {nullptr, ".", "@", ""};
  static const char* const froms[] = {nullptr, ".", "@me@example.com", ""};
  settings = proxy_settings{};
  auto pick = [](const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
  };
  settings.referrer_setting = pick(referrers[a & 3]);
  settings.user_agent_setting = pick(user_agents[(a >> 2) & 3]);
  settings.from_setting = pick(froms[(a >> 4) & 3]);
  settings.forwarded_header_on = (a >> 6) & 1;
  conn.cookie_send_ok = (a >> 7) & 1;
  conn.cookie_accept_ok = b & 1;
  if (b & 2) {
    text_list_append(settings.wafer_texts, "w=1");
    text_list_append(settings.wafer_texts, "a b,c;d=%e");
  }
  if (b & 4) text_list_append(settings.added_headers, "X-Test: 1");
  jar_stream = (b & 8) ? mordane_fuzz::discard_stream() : nullptr;
  if (b & 16) settings.debug_flags |= debug_scan;
  if (b & 32) settings.debug_flags |= debug_raw;
  conn.client_addr_text = "127.0.0.1";
}

// The header rebuilt from conn.header_list: checked, and its lines returned.
std::vector<std::string> rewrite_and_check(const header_handler* table, const header_adder* adders,
                                           conn_state& conn) {
  const std::optional<std::string> first =
      conn.header_list.items.empty() ? std::nullopt : conn.header_list.items.front();
  const bool first_passes = first && find_header_handler(first, table) == nullptr;

  const std::string header = rewrite_header(table, adders, conn);
  require(header.size() >= 2 && header.ends_with("\r\n"));
  require(header == "\r\n" || header.ends_with("\r\n\r\n"));
  for (std::size_t i = 0; i < header.size(); ++i) {
    require(header[i] != '\0');
    if (header[i] == '\n') require(i > 0 && header[i - 1] == '\r');
    if (header[i] == '\r') require(i + 1 < header.size() && header[i + 1] == '\n');
  }
  // The header is exactly the list's surviving lines; only the last is empty.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < header.size();) {
    const std::size_t end = header.find("\r\n", start);
    lines.emplace_back(header.substr(start, end - start));
    start = end + 2;
  }
  std::vector<std::string> kept;
  for (const auto& item : conn.header_list.items)
    if (item) kept.push_back(*item);
  require(lines == kept);
  require(!lines.empty() && lines.back().empty());
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) require(!lines[i].empty());
  // A line no handler claims (the request or status line) passes unchanged.
  if (first_passes) require(lines.front() == *first);
  lines.pop_back();
  text_list_clear(conn.header_list);
  return lines;
}

void check_client_header(const std::vector<std::string>& lines, const conn_state& conn,
                         bool sound) {
  if (sound) {
    for (std::size_t i = 1; i < lines.size(); ++i)
      require(spelled_as_field(lines[i]) || lines[i].starts_with(' ') ||
              lines[i].starts_with('\t'));
    require(count_nocase(lines, "host:") <= 1);
  }
  require(count_nocase(lines, "proxy-connection:") == 0);
  // The server gets the Host of the URL, or none.
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (begins_nocase(lines[i], "host:"))
      require(conn.request.authority && lines[i] == "Host: " + *conn.request.authority);
  require(count_nocase(lines, "cookie:") <= 1);
  if (!conn.cookie_send_ok && settings.wafer_texts.items.empty())
    require(count_nocase(lines, "cookie:") == 0);
  require(count_nocase(lines, "x-forwarded-for:") == (settings.forwarded_header_on ? 1 : 0));
  if (!settings.referrer_setting) require(count_nocase(lines, "referer:") == 0);
  if (!settings.from_setting) require(count_nocase(lines, "from:") == 0);
  const std::optional<std::string>& agent = settings.user_agent_setting;
  const bool agent_passes =
      agent && (agent->starts_with('.') || (agent->starts_with('@') && conn.cookie_send_ok));
  if (!agent_passes) {
    require(count_nocase(lines, "ua-") == 0);
    require(count_nocase(lines, "sec-ch-ua") == 0);
  }
  if (!agent)
    for (const std::string& line : lines)
      if (begins_nocase(line, "user-agent:")) require(line == default_user_agent);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_stream = mordane_fuzz::discard_stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  static const int null_fd = open("/dev/null", O_WRONLY);
  require(null_fd >= 0);
  conn_state conn;
  choose_settings(data[0], data[1], conn);
  const std::uint8_t* chunk_sizes = data + 2;
  const std::string_view stream(reinterpret_cast<const char*>(data + 6), size - 6);

  const std::vector<event> expected = reference_events(stream);

  std::vector<event> events;
  std::size_t fed = 0;
  int header = 0;  // 0 browser header, 1 server header, 2 done
  for (int chunk = 0; header < 2;) {
    std::string line;
    const line_result result = iob_next_line(conn, &line);
    if (result == line_result::need_more_data) {
      require(line.empty());
      const std::string_view waiting = std::string_view(conn.iob.data).substr(conn.iob.next_unread);
      if (waiting.find('\n') != std::string_view::npos) require(iob_line_has_nul(conn));
      if (fed == stream.size()) break;
      const std::size_t wanted = chunk_sizes[chunk++ % 4];
      const std::size_t count =
          wanted == 0 ? stream.size() - fed : std::min(wanted, stream.size() - fed);
      const std::size_t unread = iob_unread(conn);
      const int held = iob_append(conn, stream.data() + fed, static_cast<int>(count));
      fed += count;
      require(held >= 0 && static_cast<std::size_t>(held) == unread + count);
      require(iob_unread(conn) == unread + count);
      continue;
    }
    // However the bytes were chunked, each line is the one the whole stream
    // gives at that place, and the buffer keeps exactly what follows it.
    require(result == line_result::end_of_header || result == line_result::line);
    events.push_back({result == line_result::end_of_header, line, fed - iob_unread(conn)});
    require(events.size() <= expected.size() && events.back() == expected[events.size() - 1]);
    if (result == line_result::line) {
      require(!line.empty());
      require(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
      if (header == 0 && conn.header_list.items.empty()) parse_request_line(line, conn.request);
      text_list_append(conn.header_list, line);
      continue;
    }
    require(line.empty());
    if (header == 0) {
      const bool sound = request_fields_sound(conn.header_list, 1);
      check_client_header(rewrite_and_check(client_header_handlers, client_header_adders, conn),
                          conn, sound);
    } else {
      const std::vector<std::string> lines =
          rewrite_and_check(server_header_handlers, server_header_adders, conn);
      if (!conn.cookie_accept_ok) require(count_nocase(lines, "set-cookie:") == 0);
    }
    ++header;
  }
  if (header < 2) {
    // The stream ran out inside a header: every line it holds came out.
    require(events.size() == expected.size());
    // A header that did not end is still rewritten: nothing may depend on the
    // empty line having come.
    if (header == 0) {
      const bool sound = request_fields_sound(conn.header_list, 1);
      check_client_header(rewrite_and_check(client_header_handlers, client_header_adders, conn),
                          conn, sound);
    } else {
      rewrite_and_check(server_header_handlers, server_header_adders, conn);
    }
  }

  const std::size_t unread = iob_unread(conn);
  const int flushed = iob_flush(null_fd, conn);
  require(flushed == static_cast<int>(unread));
  require(iob_unread(conn) == 0);
  return 0;
}
