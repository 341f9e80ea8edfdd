// filters/accesslog.cc: the access log's line (fields, escaping, the deciding
// rule), its one write, and the page of its last lines.
#include "filters/accesslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "filters/acl.h"
#include "filters/explain.h"
#include "filters/filters.h"
#include "http/encode.h"

namespace mordane {

namespace {

// A field as one word: "-" for an empty text, a blank, a control byte or
// DEL as %XX.
std::string field(std::string_view text) {
  if (text.empty()) return "-";
  std::string word;
  word.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte != 0x7f) {
      word += c;
      continue;
    }
    char escaped[4];
    snprintf(escaped, sizeof escaped, "%%%02X", byte);
    word += escaped;
  }
  return word;
}

// The URL as the request line writes it (the word between the method and
// the version), host:port for a tunnel; empty without a request.
std::string requested_url(const request_info& req) {
  if (!req.full_line) return "";
  if (req.is_tunnel) return req.authority.value_or("");
  const std::string_view line = *req.full_line;
  const std::size_t start = std::min(line.find(' '), line.size());
  const std::size_t end = std::min(line.rfind(' '), line.size());
  return end > start ? std::string(line.substr(start + 1, end - start - 1)) : "";
}

std::string block_line(const block_decision& block, const conn_state& conn) {
  if (!block.rule || !block.version) return "default";
  return rule_location(conn, *block.version, block.rule->line);
}

std::string trust_line(const trust_decision& trust, const conn_state& conn) {
  if (!trust.rule || !conn.trust_rules) return "default";
  return rule_location(conn, *conn.trust_rules, trust.rule->line);
}

// The number of fields of a line and where its URL stands.
constexpr std::size_t field_count = 10;
constexpr std::size_t url_field = 4;

// Lines of the page, and how much of the file's end is read for them.
constexpr std::size_t recent_lines = 100;
constexpr std::size_t recent_bytes = 4 << 20;

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t blank = std::min(line.find(' '), line.size());
    fields.push_back(line.substr(0, blank));
    line.remove_prefix(std::min(blank + 1, line.size()));
  }
  return fields;
}

// One table row for a line of the log: its fields, the date and time in one
// cell, the URL a link to its explanation; a line of another shape whole.
std::string recent_row(std::string_view line) {
  const std::vector<std::string_view> fields = split_fields(line);
  if (fields.size() != field_count) return "<tr><td colspan=9>" + html_escape(line) + "</td></tr>\n";
  std::string row = "<tr><td>" + html_escape(fields[0]) + " " + html_escape(fields[1]) + "</td>";
  for (std::size_t i = 2; i < field_count; ++i) {
    const std::string text = html_escape(fields[i]);
    if (i == url_field && fields[i] != "-")
      row += "<td><a href=\"http://" + std::string(explanation_host) + "/explain?" + text + "\">" +
             text + "</a></td>";
    else
      row += "<td>" + text + "</td>";
  }
  return row + "</tr>\n";
}

}  // namespace

const char* answer_word(access_answer answer) {
  switch (answer) {
    case access_answer::none: return "-";
    case access_answer::passed: return "passed";
    case access_answer::blocked: return "blocked";
    case access_answer::untrusted: return "untrusted";
    case access_answer::image: return "image";
    case access_answer::page: return "page";
    case access_answer::invalid: return "invalid";
    case access_answer::no_domain: return "no-domain";
    case access_answer::connect_failed: return "connect-failed";
    case access_answer::acl_refused: return "acl-refused";
  }
  return "-";
}

void begin_access_record(conn_state& conn) {
  conn.access = access_record{};
  clock_gettime(CLOCK_REALTIME, &conn.access.began);
  clock_gettime(CLOCK_MONOTONIC, &conn.access.began_steady);
}

std::string decided_by(access_answer answer, const request_info& req, const conn_state& conn) {
  switch (answer) {
    case access_answer::blocked:
      return block_line(decide_block(req, conn), conn);
    case access_answer::untrusted:
      return trust_line(decide_trust(req, conn), conn);
    case access_answer::image: {
      const block_decision block = decide_block(req, conn);
      return block.blocked() ? block_line(block, conn) : trust_line(decide_trust(req, conn), conn);
    }
    case access_answer::passed:
      if (conn.trust_rules) return trust_line(decide_trust(req, conn), conn);
      return block_line(decide_block(req, conn), conn);
    case access_answer::no_domain:
    case access_answer::connect_failed: {
      const route_decision route = decide_route(req, conn);
      if (!route.rule || !conn.forward_rules) return "default";
      return rule_location(conn, *conn.forward_rules, route.rule->line);
    }
    case access_answer::acl_refused:
      if (!conn.acl_rules || acl_refusing_line() == 0) return "default";
      return rule_location(conn, *conn.acl_rules, acl_refusing_line());
    case access_answer::none:
    case access_answer::page:
    case access_answer::invalid:
      break;
  }
  return "-";
}

std::string access_line(const conn_state& conn, double seconds_taken) {
  const access_record& access = conn.access;
  const request_info& req = conn.request;
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.3f", std::max(seconds_taken, 0.0));
  std::string line = local_time_text(access.began);
  line += ' ' + field(conn.client_addr_text);
  line += ' ' + field(req.full_line ? req.method.value_or("") : "");
  line += ' ' + field(requested_url(req));
  line += ' ';
  line += answer_word(access.answer);
  line += ' ' + (access.status > 0 ? std::to_string(access.status) : std::string("-"));
  line += ' ' + std::to_string(access.bytes);
  line += ' ';
  line += seconds;
  line += ' ' + field(req.full_line ? decided_by(access.answer, req, conn) : "-");
  line += '\n';
  return line;
}

void write_access_line(const conn_state& conn) {
  if (access_stream == nullptr || conn.access.answer == access_answer::none) return;
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec& began = conn.access.began_steady;
  const double taken = static_cast<double>(now.tv_sec - began.tv_sec) +
                       static_cast<double>(now.tv_nsec - began.tv_nsec) / 1e9;
  // A line the file does not take is dropped, as the log's are; the next
  // one that goes in is not held up by it.
  static std::uint64_t dropped = 0;
  write_record_to(access_stream, access_line(conn, taken), &dropped);
}

std::vector<std::string> last_lines(int fd, std::size_t count, std::size_t max_bytes) {
  struct stat status = {};
  if (fstat(fd, &status) != 0 || status.st_size <= 0) return {};
  const auto size = static_cast<std::size_t>(status.st_size);
  std::string tail;
  std::size_t from = size;
  constexpr std::size_t piece = 64 << 10;
  // Read back from the end until count + 1 line ends (the one before the
  // first line wanted) are in hand, the file's start, or max_bytes.
  while (from > 0 && size - from < max_bytes &&
         static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n')) <= count) {
    const std::size_t length = std::min({piece, from, max_bytes - (size - from)});
    std::string block(length, '\0');
    const ssize_t n = pread(fd, block.data(), length, static_cast<off_t>(from - length));
    if (n != static_cast<ssize_t>(length)) break;
    from -= length;
    tail.insert(0, block);
  }
  std::string_view text = tail;
  // A line that began before what was read is cut: left out.
  if (from > 0) {
    const std::size_t first_end = text.find('\n');
    text.remove_prefix(first_end == std::string_view::npos ? text.size() : first_end + 1);
  }
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

std::optional<std::string> recent_page(request_info&, conn_state&) {
  std::string page = fresh_page_top("Recent requests");
  if (!settings.accesslog_name) {
    page += "<p>No access log is kept: an <code>accesslog FILE</code> line in the configuration "
            "starts one.\n</body>\n</html>\n";
    return page;
  }
  const std::string& name = *settings.accesslog_name;
  struct stat status = {};
  const int fd = open_regular_file(name.c_str(), O_RDONLY, &status);
  if (fd < 0) {
    page += "<p>The access log " + html_escape(name) + " cannot be read: " +
            html_escape(errno_text(errno)) + ".\n</body>\n</html>\n";
    return page;
  }
  const std::vector<std::string> lines = last_lines(fd, recent_lines, recent_bytes);
  close(fd);
  page += "<p>The last " + std::to_string(recent_lines) + " lines of the access log " +
          html_escape(name) + ", the newest last; a URL links to the rules that decide it.\n";
  page +=
      "<table border=1 cellspacing=0 cellpadding=2>\n"
      "<tr><th>time</th><th>browser</th><th>method</th><th>URL</th><th>answer</th>"
      "<th>status</th><th>bytes</th><th>seconds</th><th>rule</th></tr>\n";
  for (const std::string& line : lines) page += recent_row(line);
  page += "</table>\n</body>\n</html>\n";
  return page;
}

}  // namespace mordane
