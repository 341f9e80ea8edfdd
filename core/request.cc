// core/request.cc: one browser connection, as a loop of requests, each a
// sequence of steps: the request header is read and parsed, rebuilt and
// filtered (a filter may answer it locally), the server is connected through
// the chosen gateway (or the connection kept from the request before is
// reused), the request is sent, and the relay (core/relay) carries the
// exchange to its end. When the response ended where its header said and both
// sides want it, the connection waits for the browser's next request, which
// goes through every step again.
#include "core/request.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>

#include "core/relay.h"
#include "core/replies.h"
#include "filters/accesslog.h"
#include "filters/filters.h"
#include "filters/pages.h"
#include "http/body.h"
#include "http/parsers.h"
#include "net/conn.h"
#include "rules/loaders.h"
#include "tls/leaves.h"
#include "tls/session.h"

namespace mordane {

idle_wait_hooks idle_hooks;

namespace {

using steady_clock = std::chrono::steady_clock;

// When the browser's request header must be complete (request-timeout);
// none without a limit.
using header_deadline = std::optional<steady_clock::time_point>;

// The first request's counts from the connection's arrival: the time it
// waited for a process is part of the time it had. A later request's counts
// from now, once its first bytes came.
header_deadline request_deadline(const conn_state& conn) {
  if (settings.request_timeout <= 0) return std::nullopt;
  const bool first = conn.requests_served == 0 && conn.arrival != steady_clock::time_point{};
  const steady_clock::time_point start = first ? conn.arrival : steady_clock::now();
  return start + std::chrono::seconds(settings.request_timeout);
}

// Milliseconds from now until when, at least 0, at most INT_MAX.
int ms_until(steady_clock::time_point when) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(when - steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// One read of the browser's side into buffer, waiting while it has nothing
// to read: its bytes, 0 at its end (errno 0), -1 when it failed. With *late
// set, the request-timeout passed first: the connection is then closed
// without a reply. Bytes that came in time but waited for a process are
// still read.
int browser_read(conn_state& conn, char* buffer, const header_deadline& deadline, bool* late) {
  const byte_stream browser = browser_stream(conn);
  for (;;) {
    // A browser that closes leaves errno as it was; a stale number (the
    // listener's last waitpid, say) would name a failure that did not happen.
    errno = 0;
    const long n = browser.read(buffer, read_size);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    conn.server_seen_quiet = 0;  // the server may close meanwhile
    if (!stream_wait(browser, POLLIN, deadline ? ms_until(*deadline) : -1)) {
      if (errno != ETIMEDOUT) return -1;
      log_request_late();
      *late = true;
      return -1;
    }
  }
}

// Inside an inspected tunnel a browser writes only the path ("GET /a
// HTTP/1.1"): the line the filters read names the tunnel's origin before it.
std::string absolute_form(std::string_view line, const conn_state& conn) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.substr(space + 1, 1) != "/")
    return std::string(line);
  return std::string(line.substr(0, space + 1)) + "https://" + *conn.inspected_host + ":" +
         std::to_string(conn.inspected_port) + std::string(line.substr(space + 1));
}

// Reads the browser's first line into conn.request. Gives up at end of
// stream, an empty first line, a NUL byte or an over-long header; *read_total counts
// every byte read. false when the request-timeout passed, or when a
// browser's connection that served a request before ended before anything
// of another came (*ended then says so): it goes without a reply.
bool read_request_line(conn_state& conn, char* buffer, std::size_t* read_total,
                       const header_deadline& deadline, bool* ended) {
  for (bool first_read = true;; first_read = false) {
    std::string line;
    // A pipelined request may be buffered whole already.
    if (!first_read || iob_unread(conn) == 0) {
      // A NUL byte hides the line end behind it: the line would never come.
      if (*read_total > header_limit || iob_line_has_nul(conn)) return true;
      bool late = false;
      const int n = browser_read(conn, buffer, deadline, &late);
      if (late) return false;
      if (n <= 0) {
        *ended = conn.requests_served > 0 && iob_unread(conn) == 0;
        return !*ended;
      }
      *read_total += static_cast<std::size_t>(n);
      iob_append(conn, buffer, n);
    }

    const line_result result = iob_next_line(conn, &line);
    if (result == line_result::end_of_header) return true;
    if (result == line_result::line) {
      parse_request_line(conn.inspected_host ? absolute_form(line, conn) : line, conn.request);
      return true;
    }
  }
}

// The request line for the server: the browser's own for a parent proxy,
// else method, path and version; none for a CONNECT the proxy answers itself.
// Inside an inspected tunnel the server is reached through TLS, a parent
// proxy's tunnel included: it gets method, path and version.
void start_header_list(conn_state& conn, const gateway_proto& gateway) {
  const request_info& req = conn.request;
  if (gateway.parent_host && !conn.inspected_host)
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
      answer_browser(conn, access_answer::invalid, invalid_request_reply);
      return false;
    }
    bool late = false;
    const int n = browser_read(conn, buffer, deadline, &late);
    if (late) return false;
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
  const header_deadline deadline = request_deadline(conn);
  bool ended = false;
  if (!read_request_line(conn, buffer, &header_bytes, deadline, &ended)) return false;
  if (!conn.request.full_line) {
    answer_browser(conn, access_answer::invalid, invalid_request_reply);
    return false;
  }
  *gateway = &choose_route(conn.request, conn);
  start_header_list(conn, **gateway);
  const std::size_t first_field = conn.header_list.items.size();
  set_cookie_flags(conn);
  if (!read_header_lines(conn, buffer, &header_bytes, deadline)) return false;
  if (request_fields_sound(conn.header_list, first_field)) return true;
  answer_browser(conn, access_answer::invalid, invalid_request_reply);
  return false;
}

// The built-in pages, the block rules and the trust rules, first answer
// winning; true when one answered and the browser has its reply.
bool answer_locally(conn_state& conn) {
  request_info& req = conn.request;
  access_answer kind = access_answer::page;
  std::optional<std::string> answer = find_intercept_page(req, conn);
  if (!answer && (answer = check_block_rules(req, conn))) kind = access_answer::blocked;
  if (!answer && (answer = check_trust_rules(req, conn))) kind = access_answer::untrusted;
  if (!answer) return false;
  if (settings.debug_flags & debug_request)
    log_printf("%s: GPC\t%s%s crunch!\n", program_label.c_str(), req.authority->c_str(),
               req.path->c_str());
  if (active_variant.image_substitution && is_image_path(*req.path))
    answer_browser(conn, access_answer::image, image_reply);
  else
    answer_browser(conn, kind, *answer);
  if (settings.debug_flags & debug_raw) log_raw(*answer);
  return true;
}

// The GPC line of a request that goes to a server.
void log_passed(const request_info& req) {
  if (settings.debug_flags & debug_request)
    log_printf("%s: GPC\t%s%s\n", program_label.c_str(), req.authority->c_str(),
               req.path->c_str());
}

// Opens conn.server_fd through the gateway; false when it failed (errno
// tells why).
bool open_server(conn_state& conn, const gateway_proto& gateway) {
  request_info& req = conn.request;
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
    return true;
  }
  const int err = errno;
  conn.server_fd = -1;
  if (settings.debug_flags & debug_connect) log_complete("failed: " + errno_text(err) + "\n");
  errno = err;
  return false;
}

// The 404 page for a host that does not resolve, else the 503 page.
void send_connect_failed(conn_state& conn, int err) {
  const request_info& req = conn.request;
  if (err == EINVAL)
    answer_browser(conn, access_answer::no_domain, no_such_domain_page(*req.host), true);
  else
    answer_browser(conn,
                   err == EPERM && conn.acl_rules ? access_answer::acl_refused
                                                  : access_answer::connect_failed,
                   connect_failed_page(*req.authority, errno_text(err)), true);
}

// What a server connection leads to: the route, the host and port, the
// access list that let it open, and whether it speaks TLS (inside an
// inspected tunnel). Only a request with the same reuses it.
std::string route_of(const conn_state& conn, const gateway_proto& gateway) {
  const request_info& req = conn.request;
  return std::string(conn.inspected_host ? "tls " : "") + gateway.proto_name + " " +
         gateway.socks_host.value_or("") + ":" +
         std::to_string(gateway.socks_port) + " " + gateway.parent_host.value_or("") + ":" +
         std::to_string(gateway.parent_port) + " " + lower_ascii(*req.host) + ":" +
         std::to_string(req.port) + " " +
         std::to_string(reinterpret_cast<std::uintptr_t>(conn.acl_rules.get()));
}

void close_server(conn_state& conn) {
  if (conn.server_ops == &tls_stream_ops) {
    tls_session_free{}(static_cast<tls_session*>(conn.server_session));
    conn.server_ops = &plain_socket_ops;
    conn.server_session = nullptr;
  }
  if (conn.server_fd >= 0) sock_close(conn.server_fd);
  conn.server_fd = -1;
  conn.server_route.clear();
  conn.server_seen_quiet = 0;
}

// Whether a kept server connection still waits quietly: one that became
// readable has closed, or sent what no request asked for.
bool server_quiet(int fd) {
  pollfd side = {.fd = fd, .events = POLLIN, .revents = 0};
  return poll(&side, 1, 0) == 0;
}

// How long a TLS handshake may take, and the first byte of a tunnel may wait.
int handshake_ms() {
  return (settings.request_timeout > 0 ? settings.request_timeout : 60) * 1000;
}

// Through a parent proxy the server of an inspected tunnel is reached in a
// tunnel of the parent's: CONNECT, and its 2xx reply read up to its end.
// false when the browser got the 503 page and the connection is closed.
bool open_parent_tunnel(conn_state& conn) {
  const std::string authority = *conn.inspected_host + ":" + std::to_string(conn.inspected_port);
  const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                              "\r\n\r\n";
  std::string reply;
  bool sent = sock_write(conn.server_fd, request) == static_cast<int>(request.size());
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(handshake_ms());
  // One byte at a time: nothing of the server's TLS behind the reply is
  // taken. The header ends with an empty line, bare line feeds counting.
  auto ended = [&reply] { return reply.ends_with("\n\n") || reply.ends_with("\n\r\n"); };
  while (sent && !ended() && reply.size() < header_limit) {
    pollfd side = {.fd = conn.server_fd, .events = POLLIN, .revents = 0};
    if (poll(&side, 1, ms_until(deadline)) <= 0) break;
    char byte;
    if (sock_read(conn.server_fd, &byte, 1) != 1) break;
    reply += byte;
  }
  const std::string status = reply.substr(0, reply.find_first_of("\r\n"));
  const std::size_t space = status.find(' ');
  if (ended() && space != std::string::npos &&
      status.compare(space + 1, 1, "2") == 0)
    return true;
  const std::string reason = status.empty() ? "no answer from the parent proxy"
                                            : "the parent proxy answered " + status;
  log_printf("%s: tunnel to %s through the parent proxy refused: %s\n", program_label.c_str(),
             authority.c_str(), reason.c_str());
  answer_browser(conn, access_answer::connect_failed, connect_failed_page(authority, reason), true);
  close_server(conn);
  return false;
}

// TLS toward the server of an inspected tunnel, on conn.server_fd: verified
// or refused, never passed unverified; the session of an earlier connection
// by the same route (host and port in it) resumed when the server takes it.
// false when the browser got the 502 page and the connection is closed again.
bool open_origin_tls(conn_state& conn, const std::string& route) {
  ssl_ctx_ptr& context = process_contexts().origin_side;
  if (!context) context = origin_side_context();
  const std::string& host = *conn.inspected_host;
  tls_outcome origin =
      context ? connect_origin(context.get(), conn.server_fd, host, handshake_ms(), route)
              : tls_outcome{.session = nullptr, .problem = "no TLS context", .leaf_refused = false};
  if (!origin.session) {
    log_printf("%s: TLS to %s:%d refused: %s\n", program_label.c_str(), host.c_str(),
               conn.inspected_port, origin.problem.c_str());
    answer_browser(conn, access_answer::connect_failed, origin_refused_page(host, origin.problem),
                   true);
    close_server(conn);
    return false;
  }
  if (settings.debug_flags & debug_connect)
    log_printf("%s: TLS to %s:%d %s\n", program_label.c_str(), host.c_str(), conn.inspected_port,
               session_resumed(*origin.session) ? "resumed" : "verified");
  conn.server_ops = &tls_stream_ops;
  conn.server_session = origin.session.release();
  return true;
}

// Keeps the server connection of the request before when this request goes
// the same way and it still waits quietly; closes it otherwise. True when
// conn.server_fd is open for this request.
bool reuse_server(conn_state& conn, const std::string& route) {
  const bool seen_quiet = conn.server_seen_quiet != 0;
  conn.server_seen_quiet = 0;
  if (conn.server_fd < 0) return false;
  if (conn.server_route == route && !conn.request.is_tunnel &&
      (seen_quiet || server_quiet(conn.server_fd))) {
    if (settings.debug_flags & debug_connect)
      log_printf("%s: connection to: %s reused\n", program_label.c_str(),
                 conn.request.authority->c_str());
    return true;
  }
  close_server(conn);
  return false;
}

// Sends the rebuilt request header to the server; false when the write was
// short (errno tells why).
bool send_header(conn_state& conn, const std::string& header) {
  // The body bytes already read follow through the relay, which knows
  // where the body ends.
  return stream_send(server_stream(conn), header) == static_cast<int>(header.size());
}

// The framing of the request's body, from its header lines behind the
// request line; false when the browser got the 400 reply instead.
bool request_framing(conn_state& conn, body_framing* upload) {
  const std::optional<body_framing> framing = request_body_framing(conn.header_list, 1);
  if (!framing) {
    answer_browser(conn, access_answer::invalid, invalid_request_reply);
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

// From the browser's header lines: whether its connection may carry another
// request after this one, and whether it asks to switch protocols. The
// options its Connection header lists go with the rewrite.
void read_connection_wishes(conn_state& conn) {
  const request_info& req = conn.request;
  conn.connection_options = connection_options_of(conn.header_list);
  if (req.is_tunnel) return;
  conn.upgrade_requested =
      has_option(conn.connection_options, "upgrade") && has_field(conn.header_list, "upgrade");
  conn.keep_browser = settings.keep_alive != 0 &&
                      conn.requests_served + 1 < requests_per_connection &&
                      wants_persistence(*req.version, conn.connection_options);
}

// What a request leaves for the connection.
struct request_outcome {
  bool browser_sending = false;  // the browser may still be sending this request
  bool next = false;             // the connection may carry the browser's next request
};

// The server part of a request that passed the filters: the connection (kept
// or new), the header, the relay. A kept connection that the server had
// given up (the header cannot be written, or the server ends it before
// answering) is replaced by a new one once for a request without a body.
request_outcome serve_by_server(conn_state& conn, const gateway_proto& gateway,
                                const std::string& header, const body_framing& upload) {
  request_info& req = conn.request;
  const std::string route = route_of(conn, gateway);
  bool reused = reuse_server(conn, route);
  log_passed(req);
  for (;;) {
    if (!reused) {
      if (!open_server(conn, gateway)) {
        send_connect_failed(conn, errno);
        return {.browser_sending = body_still_coming(conn, upload)};
      }
      if (conn.inspected_host &&
          ((gateway.parent_host && !open_parent_tunnel(conn)) || !open_origin_tls(conn, route)))
        return {.browser_sending = body_still_coming(conn, upload)};
      conn.server_route = route;
      // Opened (and negotiated) with blocking I/O; from here on, as the
      // browser's side, in the relay's non-blocking mode.
      sock_nonblocking(conn.server_fd);
      // The site a trusted referrer led to leads somewhere: it is remembered now.
      append_trusted_site(conn);
    }
    if (gateway.parent_host || !req.is_tunnel) {
      if (!send_header(conn, header)) {
        const int err = errno;
        if (reused && upload.kind == body_kind::none) {
          close_server(conn);
          reused = false;
          continue;
        }
        if (settings.debug_flags & debug_connect)
          log_error_text(program_label + ": write header to: " + *req.authority + " failed: ",
                         err);
        answer_browser(conn, access_answer::connect_failed,
                       connect_failed_page(*req.authority, errno_text(err)), true);
        return {.browser_sending = body_still_coming(conn, upload)};
      }
    } else {
      const std::string reply = connect_reply();
      // What the browser sent behind its CONNECT header stays in conn.iob: the
      // relay sends it on once the tunnel is open.
      if (answer_browser(conn, access_answer::passed, reply) != static_cast<int>(reply.size()))
        return {};
    }
    // What the server's answer (or the tunnel) brings changes no more than
    // the status and the bytes.
    conn.access.answer = access_answer::passed;
    // A retry sends what the browser sent behind its header again.
    const iob early = conn.iob;
    const relay_outcome outcome =
        relay(conn, {.pass_through = req.is_tunnel != 0,
                     .upload = upload,
                     .head_request = compare_nocase(req.method->c_str(), "head") == 0,
                     .frame_response = settings.keep_alive != 0,
                     .keep_next_request = conn.keep_browser != 0});
    if (reused && outcome.nothing_received && upload.kind == body_kind::none) {
      if (settings.debug_flags & debug_connect)
        log_printf("%s: kept connection to: %s had ended, opening another\n",
                   program_label.c_str(), req.authority->c_str());
      close_server(conn);
      conn.iob = early;
      reused = false;
      continue;
    }
    if (!outcome.server_reusable || !conn.keep_browser) close_server(conn);
    return {.browser_sending = outcome.browser_sending,
            .next = outcome.response_ended && conn.keep_browser && conn.response_keeps};
  }
}

// The host a Host line of the header names (its port and letter case
// dropped), or nullopt without one.
std::optional<std::string> host_field(const text_list& lines) {
  for (const std::optional<std::string>& line : lines.items) {
    if (!line || compare_nocase_n(line->c_str(), "host:", 5) != 0) continue;
    std::string_view value = std::string_view(*line).substr(5);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    const std::size_t colon = value.rfind(':');
    if (colon != std::string_view::npos && value.find(']', colon) == std::string_view::npos)
      value = value.substr(0, colon);
    return lower_ascii(value);
  }
  return std::nullopt;
}

// Whether a CONNECT opens into an inspected tunnel: a certificate process
// to sign for it, a host a certificate can name, and an inspectfile line
// that inspects it. (Any route serves: through a parent proxy the server is
// reached in a tunnel of the parent's.)
bool inspects(const conn_state& conn) {
  const request_info& req = conn.request;
  if (process_leaves.door < 0 || !certificate_host(*req.host)) return false;
  return inspected(decide_inspect(req, conn));
}

request_outcome serve_requests(conn_state& conn, body_framing* upload);

// An inspected tunnel: the CONNECT's reply, then TLS toward the browser with
// a leaf for the host, and inside it every request served as on http, each
// with its own connection (TLS, verified) to the server.
void serve_inspected(conn_state& conn) {
  const std::string host = *certificate_host(*conn.request.host);
  const int port = conn.request.port;
  if (settings.debug_flags & debug_connect)
    log_printf("%s: inspecting the tunnel to %s:%d\n", program_label.c_str(), host.c_str(), port);
  // The leaf first: without one the CONNECT is answered with the reason,
  // rather than a tunnel that would end before its handshake.
  std::string problem;
  X509* leaf = leaf_for(process_leaves, host, port, &problem);
  if (leaf == nullptr) {
    log_printf("%s: no certificate for %s: %s\n", program_label.c_str(), host.c_str(),
               problem.c_str());
    answer_browser(conn, access_answer::connect_failed, no_certificate_page(host, problem), true);
    return;
  }
  const std::string reply = connect_reply();
  if (answer_browser(conn, access_answer::passed, reply) != static_cast<int>(reply.size())) return;
  // A browser waits for the reply before its hello; bytes sent before it
  // could not go to the TLS connection.
  const first_bytes first = iob_unread(conn) > 0 ? first_bytes::not_tls
                                                 : peek_first_bytes(conn.client_fd, handshake_ms());
  if (first != first_bytes::tls_handshake) {
    if (first == first_bytes::not_tls)
      log_printf("%s: the tunnel to %s:%d carries no TLS handshake; closed\n",
                 program_label.c_str(), host.c_str(), port);
    return;
  }
  ssl_ctx_ptr& context = process_contexts().browser_side;
  if (!context) context = browser_side_context();
  tls_outcome browser =
      context ? accept_browser(context.get(), conn.client_fd, host, leaf, process_leaves.key.get(),
                               handshake_ms())
              : tls_outcome{.session = nullptr, .problem = "no TLS context", .leaf_refused = false};
  if (!browser.session) {
    log_printf("%s: TLS with the browser for %s failed: %s\n", program_label.c_str(),
               host.c_str(), browser.problem.c_str());
    if (browser.leaf_refused)
      log_printf("%s: hint: the browser does not trust the local authority; install its "
                 "ca.pem in that browser (mordane --make-ca printed how)\n",
                 program_label.c_str());
    return;
  }
  conn.browser_ops = &tls_stream_ops;
  conn.browser_session = browser.session.get();
  conn.inspected_host = host;
  conn.inspected_port = port;
  // The CONNECT keeps its line in the access log, written when the tunnel
  // ends; each request inside has a line of its own.
  const request_info tunnel = conn.request;
  const access_record tunnel_access = conn.access;
  clear_request_state(conn);
  // A server connection kept from a plain request before the CONNECT serves
  // nothing inside: the requests there go over TLS.
  close_server(conn);
  body_framing upload = {.kind = body_kind::until_close};
  serve_requests(conn, &upload);
  conn.request = tunnel;
  conn.access = tunnel_access;
  tls_stream_ops.shutdown_write(conn.client_fd, conn.browser_session);
  close_server(conn);
  conn.browser_ops = &plain_socket_ops;
  conn.browser_session = nullptr;
  conn.inspected_host.reset();
}

// The steps of one request; *upload is the body framing its header declared.
request_outcome serve_request(conn_state& conn, body_framing* upload) {
  begin_access_record(conn);
  const gateway_proto* gateway = nullptr;
  if (!read_request_header(conn, &gateway)) return {};
  if (conn.inspected_host) {
    // Inside a tunnel the requests are for its host alone.
    if (conn.request.is_tunnel) {
      answer_browser(conn, access_answer::invalid, invalid_request_reply);
      return {};
    }
    const std::optional<std::string> asked = host_field(conn.header_list);
    if (asked && certificate_host(*asked) != conn.inspected_host) {
      answer_browser(conn, access_answer::invalid,
                     misdirected_page(*conn.inspected_host, *asked), true);
      return {};
    }
  }
  if (!conn.request.is_tunnel && !request_framing(conn, upload)) return {};

  read_connection_wishes(conn);
  std::string header = rewrite_header(client_header_handlers, client_header_adders, conn);
  conn.connection_options.clear();
  text_list_clear(conn.header_list);
  if (header.empty()) return {};  // nothing may stand in for a missing header

  // The rules of the requests inside answer for an inspected tunnel, a
  // blocked one included: its page is shown inside.
  if (conn.request.is_tunnel && !conn.inspected_host && inspects(conn)) {
    serve_inspected(conn);
    return {};
  }
  // The proxy's own answers end the connection, as they always did.
  if (answer_locally(conn)) return {.browser_sending = body_still_coming(conn, *upload)};
  return serve_by_server(conn, *gateway, header, *upload);
}

// How long a connection waits idle before its process reports itself parked.
constexpr int park_after_ms = 100;

// Waits, idle, for the browser's next request: true once it has something to
// read. Meanwhile a kept server connection that the server ends, or that
// stays unused for server_idle_seconds, is closed. false when
// keep-alive-timeout passes first, or when the process is wanted for a new
// browser (idle_hooks.reclaim_fd readable): the connection then ends.
bool wait_for_next_request(conn_state& conn) {
  const byte_stream browser = browser_stream(conn);
  const auto deadline = steady_clock::now() + std::chrono::seconds(settings.keep_alive_timeout);
  const auto server_deadline = steady_clock::now() + std::chrono::seconds(server_idle_seconds);
  // A browser that sends its next request at once never makes the process
  // report itself parked: only a connection idle for a while is worth
  // taking back, and the reports cost the listener a wake-up each.
  const auto park_at = steady_clock::now() + std::chrono::milliseconds(park_after_ms);
  bool parked = false;
  bool ready = false;
  for (;;) {
    if (!parked && idle_hooks.parked != nullptr && steady_clock::now() >= park_at) {
      idle_hooks.parked();
      parked = true;
    }
    pollfd watch[3] = {
        {.fd = idle_hooks.reclaim_fd, .events = POLLIN, .revents = 0},
        {.fd = conn.client_fd, .events = browser.events(POLLIN), .revents = 0},
        {.fd = conn.server_fd, .events = POLLIN, .revents = 0},
    };
    const bool held = iob_unread(conn) > 0 || browser.pending() > 0;
    int wait = held ? 0 : ms_until(deadline);
    if (conn.server_fd >= 0) wait = std::min(wait, ms_until(server_deadline));
    if (!parked && idle_hooks.parked != nullptr) wait = std::min(wait, ms_until(park_at));
    const int n = poll(watch, 3, wait);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (watch[0].revents != 0)) {
      if (settings.debug_flags & debug_connect)
        log_printf("%s: idle connection closed for a new browser\n", program_label.c_str());
      break;
    }
    if ((n > 0 && watch[2].revents != 0) ||
        (conn.server_fd >= 0 && steady_clock::now() >= server_deadline))
      close_server(conn);
    if (held || (n > 0 && watch[1].revents != 0)) {
      ready = true;
      conn.server_seen_quiet = conn.server_fd >= 0;
      break;
    }
    if (steady_clock::now() >= deadline) {
      if (settings.debug_flags & debug_connect)
        log_printf("%s: no request within %d seconds, connection closed\n",
                   program_label.c_str(), settings.keep_alive_timeout);
      break;
    }
  }
  if (parked && idle_hooks.unparked != nullptr) idle_hooks.unparked();
  return ready;
}

// Nothing of one request is left for the next but the bytes the browser sent
// behind it and the kept server connection; the rule versions are brought up
// to date, so that each request is decided with those in force when it began.
void start_next_request(conn_state& conn) {
  clear_request_state(conn);
  apply_loaders(&conn);
}

}  // namespace

void log_request_late() {
  if (settings.debug_flags & debug_connect)
    log_printf("%s: request header not complete within %d seconds\n", program_label.c_str(),
               settings.request_timeout);
}

void serve_one(conn_state& conn) {
  relay_request(conn);
  end_connection(conn);
}

void end_connection(conn_state& conn) {
  sock_close(conn.client_fd);
  if (conn.server_fd >= 0) sock_close(conn.server_fd);
  conn.busy = 0;
}

namespace {

// The requests of the browser's side as conn's streams stand, one after the
// other; the outcome of the last and its body framing in *upload.
request_outcome serve_requests(conn_state& conn, body_framing* upload) {
  request_outcome outcome;
  for (;;) {
    *upload = {.kind = body_kind::until_close};
    outcome = serve_request(conn, upload);
    write_access_line(conn);
    ++conn.requests_served;
    if (!outcome.next || !wait_for_next_request(conn)) break;
    start_next_request(conn);
  }
  return outcome;
}

}  // namespace

void relay_request(conn_state& conn) {
  // On a connection that carries one response after the other, a response
  // written in pieces must not wait for the browser's acknowledgement of the
  // piece before (Nagle's algorithm against a delayed ACK).
  if (settings.keep_alive != 0) {
    const int one = 1;
    setsockopt(conn.client_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Non-blocking for the whole connection, as the relay needs it: every read
  // and write of the loop waits itself where the side is not ready.
  sock_nonblocking(conn.client_fd);
  body_framing upload = {.kind = body_kind::until_close};
  const request_outcome outcome = serve_requests(conn, &upload);
  // A browser still sending (a body the proxy answered itself, say, or bytes
  // that wait unread) would have its connection reset by the close, and the
  // reply lost with it.
  int unread = 0;
  if (outcome.browser_sending || (ioctl(conn.client_fd, FIONREAD, &unread) == 0 && unread > 0)) {
    const std::uint64_t declared = upload.kind == body_kind::length ? upload.left : 0;
    linger_close(conn.client_fd, declared);
  }
}

}  // namespace mordane
