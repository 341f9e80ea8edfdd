// core/request.cc: one browser connection, as a sequence of steps: the request
// header is read and parsed, rebuilt and filtered (a filter may answer it
// locally), the server is connected through the chosen gateway, the request is
// sent, and the relay (core/relay) carries the exchange to its end.
#include "core/request.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>

#include "core/relay.h"
#include "core/replies.h"
#include "filters/filters.h"
#include "filters/pages.h"
#include "http/body.h"
#include "http/parsers.h"
#include "net/conn.h"

namespace mordane {

namespace {

using steady_clock = std::chrono::steady_clock;

// When the browser's request header must be complete (request-timeout);
// none without a limit.
using header_deadline = std::optional<steady_clock::time_point>;

header_deadline request_deadline() {
  if (settings.request_timeout <= 0) return std::nullopt;
  return steady_clock::now() + std::chrono::seconds(settings.request_timeout);
}

// Waits until the browser's side has something to read (bytes, its end or
// an error, which the read then reports); false when the request-timeout
// passed first: the connection is then closed without a reply.
bool browser_readable(const conn_state& conn, const header_deadline& deadline) {
  if (!deadline) return true;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - steady_clock::now());
    if (left.count() <= 0) break;
    pollfd side = {.fd = conn.client_fd, .events = POLLIN, .revents = 0};
    const int ready = poll(&side, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
  if (settings.debug_flags & debug_connect)
    log_printf("%s: request header not complete within %d seconds\n", program_label.c_str(),
               settings.request_timeout);
  return false;
}

// Reads the browser's first line into conn.request. Gives up at end of
// stream, an empty first line, a NUL byte or an over-long header; *read_total
// counts every byte read. false when the request-timeout passed.
bool read_request_line(conn_state& conn, char* buffer, std::size_t* read_total,
                       const header_deadline& deadline) {
  for (;;) {
    // A NUL byte hides the line end behind it: the line would never come.
    if (*read_total > header_limit || iob_line_has_nul(conn)) return true;
    if (!browser_readable(conn, deadline)) return false;
    const int n = sock_read(conn.client_fd, buffer, read_size);
    if (n <= 0) return true;
    *read_total += static_cast<std::size_t>(n);
    iob_append(conn, buffer, n);
    std::string line;
    const line_result result = iob_next_line(conn, &line);
    if (result == line_result::end_of_header) return true;
    if (result == line_result::line) {
      parse_request_line(line, conn.request);
      return true;
    }
  }
}

// The request line for the server: the browser's own for a parent proxy,
// else method, path and version; none for a CONNECT the proxy answers itself.
void start_header_list(conn_state& conn, const gateway_proto& gateway) {
  const request_info& req = conn.request;
  if (gateway.parent_host)
    text_list_append(conn.header_list, *req.full_line);
  else if (!req.is_tunnel)
    text_list_append(conn.header_list, *req.method + " " + *req.path + " " + *req.version);
}

// The header handlers read these flags, so they are set before the rewrite.
void set_cookie_flags(conn_state& conn) {
  if (const cookie_rule* rule = find_cookie_rule(conn.request, conn)) {
    conn.cookie_send_ok = rule->send_ok;
    conn.cookie_accept_ok = rule->accept_ok;
  } else {
    conn.cookie_send_ok = 0;
    conn.cookie_accept_ok = 0;
  }
}

// Collects the rest of the browser's header into conn.header_list; bytes
// behind its empty line stay in conn.iob. false when the exchange ends here.
bool read_header_lines(conn_state& conn, char* buffer, std::size_t* read_total,
                       const header_deadline& deadline) {
  for (;;) {
    std::string line;
    const line_result result = iob_next_line(conn, &line);
    if (result == line_result::end_of_header) return true;
    if (result == line_result::line) {
      text_list_append(conn.header_list, line);
      continue;
    }
    if (*read_total > header_limit || iob_line_has_nul(conn)) {
      sock_write(conn.client_fd, invalid_request_reply);
      return false;
    }
    if (!browser_readable(conn, deadline)) return false;
    // A browser that closes leaves errno as it was; a stale number (the
    // listener's last waitpid, say) would name a failure that did not happen.
    errno = 0;
    const int n = sock_read(conn.client_fd, buffer, read_size);
    if (n <= 0) {
      log_error_text(program_label + ": read from client failed: ", errno);
      return false;
    }
    *read_total += static_cast<std::size_t>(n);
    iob_append(conn, buffer, n);
  }
}

// Reads and parses the request header; true with the header lines in
// conn.header_list (behind the request line for the server), false when the
// browser got the 400 reply or went away. Field lines a server could read
// otherwise than the filters do get the 400 reply.
bool read_request_header(conn_state& conn, const gateway_proto** gateway) {
  char buffer[read_size];
  std::size_t header_bytes = 0;
  const header_deadline deadline = request_deadline();
  if (!read_request_line(conn, buffer, &header_bytes, deadline)) return false;
  if (!conn.request.full_line) {
    sock_write(conn.client_fd, invalid_request_reply);
    return false;
  }
  *gateway = &choose_route(conn.request, conn);
  start_header_list(conn, **gateway);
  const std::size_t first_field = conn.header_list.items.size();
  set_cookie_flags(conn);
  if (!read_header_lines(conn, buffer, &header_bytes, deadline)) return false;
  if (request_fields_sound(conn.header_list, first_field)) return true;
  sock_write(conn.client_fd, invalid_request_reply);
  return false;
}

// The built-in pages, the block rules and the trust rules, first answer
// winning; true when one answered and the browser has its reply.
bool answer_locally(conn_state& conn) {
  request_info& req = conn.request;
  std::optional<std::string> answer = find_intercept_page(req, conn);
  if (!answer) answer = check_block_rules(req, conn);
  if (!answer) answer = check_trust_rules(req, conn);
  if (!answer) return false;
  if (settings.debug_flags & debug_request)
    log_printf("%s: GPC\t%s%s crunch!\n", program_label.c_str(), req.authority->c_str(),
               req.path->c_str());
  if (active_variant.image_substitution && is_image_path(*req.path))
    sock_write(conn.client_fd, image_reply);
  else
    sock_write(conn.client_fd, *answer);
  if (settings.debug_flags & debug_raw) log_raw(*answer);
  return true;
}

// Opens conn.server_fd through the gateway; false when the browser got the
// 404 or 503 page instead.
bool connect_server(conn_state& conn, const gateway_proto& gateway) {
  request_info& req = conn.request;
  if (settings.debug_flags & debug_request)
    log_printf("%s: GPC\t%s%s\n", program_label.c_str(), req.authority->c_str(),
               req.path->c_str());
  // The line is held while the connection is opened: the SOCKS negotiation's
  // messages and the outcome complete it, and it is written once, whole.
  if (settings.debug_flags & debug_connect) {
    if (gateway.parent_host)
      log_hold(program_label + ": connect via " + *gateway.parent_host + ":" +
               std::to_string(gateway.parent_port) + " to: " + *req.authority + " ... ");
    else
      log_hold(program_label + ": connect to: " + *req.authority + " ... ");
  }
  conn.server_fd = gateway_connect(gateway, req, conn);
  if (conn.server_fd >= 0) {
    if (settings.debug_flags & debug_connect) log_complete("OK\n");
    // The site a trusted referrer led to leads somewhere: it is remembered now.
    append_trusted_site(conn);
    return true;
  }
  const int err = errno;
  conn.server_fd = -1;
  if (settings.debug_flags & debug_connect) log_complete("failed: " + errno_text(err) + "\n");
  if (err == EINVAL)
    send_page(conn.client_fd, no_such_domain_page(*req.host));
  else
    send_page(conn.client_fd, connect_failed_page(*req.authority, errno_text(err)));
  return false;
}

// Sends the rebuilt request to the server, or the CONNECT reply to the
// browser; false when the exchange ends here.
bool send_request(conn_state& conn, const gateway_proto& gateway, const std::string& header) {
  const request_info& req = conn.request;
  if (gateway.parent_host || !req.is_tunnel) {
    // The body bytes already read follow through the relay, which knows
    // where the body ends.
    if (sock_write(conn.server_fd, header) != static_cast<int>(header.size())) {
      const int err = errno;
      if (settings.debug_flags & debug_connect)
        log_error_text(program_label + ": write header to: " + *req.authority + " failed: ", err);
      send_page(conn.client_fd, connect_failed_page(*req.authority, errno_text(err)));
      return false;
    }
    return true;
  }
  const std::string reply = connect_reply();
  // What the browser sent behind its CONNECT header stays in conn.iob: the
  // relay sends it on once the tunnel is open.
  return sock_write(conn.client_fd, reply) == static_cast<int>(reply.size());
}

// The framing of the request's body, from its header lines behind the
// request line; false when the browser got the 400 reply instead.
bool request_framing(conn_state& conn, body_framing* upload) {
  const std::optional<body_framing> framing = request_body_framing(conn.header_list, 1);
  if (!framing) {
    sock_write(conn.client_fd, invalid_request_reply);
    return false;
  }
  *upload = *framing;
  return true;
}

// Whether the body the header declared has more to come than conn.iob holds.
bool body_still_coming(const conn_state& conn, body_framing upload) {
  if (upload.kind == body_kind::until_close) return false;
  body_take(upload, std::string_view(conn.iob.data).substr(conn.iob.next_unread));
  return !body_done(upload);
}

// The steps of one request; *upload is the body framing its header declared.
// True when the browser may still be sending its request.
bool serve_request(conn_state& conn, body_framing* upload) {
  const gateway_proto* gateway = nullptr;
  if (!read_request_header(conn, &gateway)) return false;
  if (!conn.request.is_tunnel && !request_framing(conn, upload)) return false;

  std::string header = rewrite_header(client_header_handlers, client_header_adders, conn);
  text_list_clear(conn.header_list);
  if (header.empty()) return false;  // nothing may stand in for a missing header

  if (answer_locally(conn) || !connect_server(conn, *gateway) ||
      !send_request(conn, *gateway, header))
    return body_still_coming(conn, *upload);
  header = std::string();

  return relay(conn, {.pass_through = conn.request.is_tunnel != 0, .upload = *upload});
}

}  // namespace

void serve_one(conn_state& conn) {
  relay_request(conn);
  sock_close(conn.client_fd);
  if (conn.server_fd >= 0) sock_close(conn.server_fd);
  conn.busy = 0;
}

void relay_request(conn_state& conn) {
  body_framing upload = {.kind = body_kind::until_close};
  const bool still_sending = serve_request(conn, &upload);
  // A browser still sending (a body the proxy answered itself, say, or bytes
  // that wait unread) would have its connection reset by the close, and the
  // reply lost with it.
  int unread = 0;
  if (still_sending || (ioctl(conn.client_fd, FIONREAD, &unread) == 0 && unread > 0)) {
    const std::uint64_t declared = upload.kind == body_kind::length ? upload.left : 0;
    linger_close(conn.client_fd, declared);
  }
}

}  // namespace mordane
