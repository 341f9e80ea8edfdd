// tests/support/filters_support.h: what the end-to-end tests of the rule files and the
// filters add to the harness: rule files with a chosen modification time, the
// proxy's refusal replies and explanation pages byte for byte, and the memory of
// the listening process.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/harness.h"

namespace mordane::e2e {

// A modification time long past, so that any later write to the file moves it.
inline constexpr timespec long_ago = {.tv_sec = 1000000000, .tv_nsec = 0};

// Sets the file's modification time (and its access time) to when.
inline bool set_mtime(const std::string& path, timespec when) {
  const timespec times[2] = {when, when};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The file's modification time, or nullopt when it cannot be read.
inline std::optional<timespec> mtime_of(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_mtim;
}

// Writes a rule file and dates it when, so the proxy's view of it depends on
// the time given here and not on the clock's resolution.
inline bool write_rule_file(const std::string& path, std::string_view text,
                            timespec when = long_ago) {
  return write_file(path, text) && set_mtime(path, when);
}

// VmRSS of process pid in KiB, from /proc/PID/status; nullopt when unreadable.
inline std::optional<long> resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// Waits (bounded) until the process has ended; its exit status, or nullopt
// when it still runs after timeout_ms.
inline std::optional<int> wait_exit(process& proc, int timeout_ms = wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (proc.running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return proc.exit_status();
}

// Text as the links of the refusal replies carry it: letters, digits and
// "-_.*@" stay, a blank becomes "+", every other byte "%" and two upper-case
// hexadecimal digits.
inline std::string url_encoded(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        std::string_view("-_.*@").find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// The host the proxy writes into the links of its refusal replies.
inline const std::string explanation_host = "mordane.invalid";

// The reply that stands in for a blocked ("blocked") or untrusted
// ("untrusted") document, status 202, or 403 for a refused tunnel; the three
// link values are given already URL-encoded.
inline std::string refusal_reply(std::string_view kind, std::string_view authority,
                                 std::string_view path, std::string_view third,
                                 std::string_view status = "202") {
  const std::string k(kind);
  return "HTTP/1.0 " + std::string(status) + " Request for " + k + " URL\n"
         "Pragma: no-cache\n"
         "Last-Modified: Thu Jul 31, 1997 07:42:22 pm GMT\n"
         "Expires:       Thu Jul 31, 1997 07:42:22 pm GMT\n"
         "Content-Type: text/html\n"
         "\n"
         "<html>\n"
         "<head>\n"
         "<title>Internet Mordane: Request for " + k + " URL</title>\n"
         "</head>\n"
         "<body bgcolor=\"#ffffff\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
         "<center><a href=http://" + explanation_host + "/zq-" + k + "-url?" +
         std::string(authority) + "+" + std::string(path) + "+" + std::string(third) +
         "><strong>Internet M<small>ORD<i><font color=\"red\">ANE</font></i></small></strong>"
         "</a></center></body>\n"
         "</html>\n";
}

inline std::string blocked_reply(std::string_view authority, std::string_view path,
                                 std::string_view pattern) {
  return refusal_reply("blocked", authority, path, pattern);
}

inline std::string untrusted_reply(std::string_view authority, std::string_view path,
                                   std::string_view referrer) {
  return refusal_reply("untrusted", authority, path, referrer);
}

// The replies to a refused CONNECT: the same page with status 403.
inline std::string blocked_tunnel_reply(std::string_view authority, std::string_view pattern) {
  return refusal_reply("blocked", authority, "", pattern, "403");
}

inline std::string untrusted_tunnel_reply(std::string_view authority, std::string_view referrer) {
  return refusal_reply("untrusted", authority, "", referrer, "403");
}

// The page that explains a blocked request, for host, path and pattern as the
// page shows them (already HTML-escaped), and the file that holds the pattern
// ("blockfile", or "blocklist 'NAME'").
inline std::string blocked_explanation_page(std::string_view host, std::string_view path,
                                            std::string_view pattern,
                                            std::string_view file = "blockfile") {
  return "HTTP/1.0 200 OK\r\n"
         "Pragma: no-cache\n"
         "Last-Modified: Thu Jul 31, 1997 07:42:22 pm GMT\n"
         "Expires:       Thu Jul 31, 1997 07:42:22 pm GMT\n"
         "Content-Type: text/html\n"
         "\n"
         "<html>\n"
         "<head>\n"
         "<title>Internet Mordane: Request for blocked URL</title>\n"
         "</head>\n"
         "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
         "<center><h1><strong>Internet M<small>ORD<i><font color=\"red\">ANE</font></i></small>"
         "</strong></h1></center>The <strong>Internet M<small>ORD<i><font color=\"red\">ANE"
         "</font></i></small></strong> Proxy <A href=\"http://" + explanation_host +
         "\">(http://" + explanation_host + ") </A>intercepted the request for " +
         std::string(host) + std::string(path) + "\n"
         "because the URL matches the following pattern in the " + std::string(file) + ": " +
         std::string(pattern) + "\n"
         "</body>\n"
         "</html>\n";
}

// The 87 bytes that mordane-gif sends for a refused image.
inline const std::string image_reply = std::string(
    "HTTP/1.0 200 OK\r\nContent-type: image/gif\r\n\r\n"
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00\x21\xf9\x04\x01\x00\x00\x00\x00"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
    87);

// The target of the first "<a href=" link in a page, up to the ">" or blank
// that ends it; "" when there is none.
inline std::string first_link(std::string_view page) {
  const std::string_view mark = "<a href=";
  const std::size_t start = page.find(mark);
  if (start == std::string_view::npos) return "";
  const std::string_view rest = page.substr(start + mark.size());
  return std::string(rest.substr(0, rest.find_first_of("> ")));
}

// The body of an HTTP reply: what follows the first empty line (LF or CR LF).
inline std::string body_of(std::string_view reply) {
  const std::size_t lf = reply.find("\n\n");
  const std::size_t crlf = reply.find("\n\r\n");
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf))
    return std::string(reply.substr(crlf + 3));
  if (lf == std::string_view::npos) return "";
  return std::string(reply.substr(lf + 2));
}

}  // namespace mordane::e2e
