// core/replies.cc: the replies the proxy composes itself, how they are sent,
// and the close that lets the browser read them.
#include "core/replies.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "http/encode.h"

namespace mordane {

namespace {

// Built once, before any reply is composed, and shared by both error pages. brand_html goes in
// unescaped, so it has to be valid markup already.
const std::string page_body_top =
    std::string(page_body) + "<h1><center>" + std::string(brand_html) + "</center></h1>";

// A page of the proxy's own: the status line, the reason phrase as its title,
// the proxy's heading, then message and the end of the page.
std::string reply_page(std::string_view code, std::string_view reason_phrase,
                       std::string_view message, std::string_view end = "<br></body>\n</html>\n") {
  std::string page = "HTTP/1.0 ";
  page += code;
  page += ' ';
  page += reason_phrase;
  page += "\nContent-Type: text/html\n\n<html>\n<head>\n<title>Internet Mordane: ";
  page += reason_phrase;
  page += "</title>\n</head>\n";
  page += page_body_top;
  page += message;
  page += end;
  return page;
}

}  // namespace

std::string connect_failed_page(std::string_view authority, std::string_view reason) {
  return reply_page("503", "Connect failed",
                    "TCP connection to '" + html_escape(authority) + "' failed: " +
                        html_escape(reason) + ".\n");
}

std::string no_such_domain_page(std::string_view host) {
  return reply_page("404", "Non-existent domain",
                    "No such domain: " + html_escape(host) + "\n", "</body>\n</html>\n");
}

std::string origin_refused_page(std::string_view host, std::string_view reason) {
  return reply_page("502", "Server certificate refused",
                    "The TLS connection to '" + html_escape(host) +
                        "' failed, so nothing was sent to it: " + html_escape(reason) +
                        ".\n<p>To leave this site to the browser, add the line <code>~" +
                        html_escape(host) + "</code> to the inspectfile.\n");
}

std::string no_certificate_page(std::string_view host, std::string_view reason) {
  return reply_page("503", "No certificate",
                    "No certificate for '" + html_escape(host) + "' could be had to inspect it: " +
                        html_escape(reason) + ".\n");
}

std::string misdirected_page(std::string_view host, std::string_view asked) {
  return reply_page("421", "Misdirected Request",
                    "This connection carries requests for '" + html_escape(host) +
                        "' only, not for '" + html_escape(asked) + "'.\n");
}

std::string connect_reply() {
  return std::string("HTTP/1.0 200 Connection established\nProxy-Agent: ") +
         active_variant.version_text + "\n\n";
}

bool stream_wait(const byte_stream& side, short wanted, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    pollfd ready = {.fd = side.fd, .events = side.events(wanted), .revents = 0};
    const int n = poll(&ready, 1, wait);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && wait == 0) {
      errno = ETIMEDOUT;
      return false;
    }
  }
}

int stream_send(const byte_stream& side, std::string_view bytes) {
  if (bytes.empty()) return 0;
  if (settings.debug_flags & debug_raw) log_raw(bytes);
  // A side that takes nothing for idle-timeout seconds is gone.
  const int wait_ms = settings.idle_timeout > 0 ? settings.idle_timeout * 1000 : -1;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const long n = side.write(bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stream_wait(side, POLLOUT, wait_ms))
      continue;
    return sent > 0 ? static_cast<int>(sent) : -1;
  }
  return static_cast<int>(sent);
}

namespace {

// The status of a reply's first line ("HTTP/1.0 202 ..."), or 0.
int reply_status(std::string_view reply) {
  const std::size_t blank = reply.find(' ');
  if (blank == std::string_view::npos || reply.size() < blank + 4) return 0;
  int status = 0;
  for (const char c : reply.substr(blank + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

int answer_browser(conn_state& conn, access_answer answer, std::string_view reply, bool page) {
  const int sent = stream_send(browser_stream(conn), reply);
  if (page && (settings.debug_flags & debug_raw)) log_raw(reply);
  conn.access.answer = answer;
  conn.access.status = reply_status(reply);
  if (sent > 0) conn.access.bytes += static_cast<std::uint64_t>(sent);
  return sent;
}

void linger_close(int fd, std::uint64_t declared) {
  constexpr std::uint64_t linger_bytes = 1 << 20;
  constexpr auto linger_time = std::chrono::seconds(3);
  if (shutdown(fd, SHUT_WR) != 0) return;
  std::uint64_t budget = std::max(linger_bytes, declared);
  const auto deadline = std::chrono::steady_clock::now() + linger_time;
  char block[65536];
  while (budget > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd readable = {.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    budget -= std::min(budget, static_cast<std::uint64_t>(n));
  }
}

}  // namespace mordane
