// core/request.cc: one browser connection: the request header is read, parsed,
// rebuilt and filtered, the server is connected through the chosen gateway, and
// bytes are relayed both ways with the server's response header rebuilt once.
#include "core/request.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "filters/filters.h"
#include "http/encode.h"
#include "http/parsers.h"
#include "net/conn.h"

namespace mordane {

namespace {

// Every socket read of the header phase goes through one buffer of this size.
constexpr int read_size = 5120;

// Once the server's header has passed (in a tunnel, from the start) bytes
// are moved without being looked at, in blocks of up to this many bytes.
constexpr int pass_block = 1 << 20;

// A header that has not ended within this many bytes is refused: nothing that
// a browser or a server sends in good faith comes near it, and the buffer
// would otherwise grow without bound.
constexpr std::size_t header_limit = 65536;

constexpr std::string_view invalid_request_reply =
    "HTTP/1.0 400 Invalid header received from browser\n\n";

// The 1x1 transparent GIF that replaces blocked images, with its header.
constexpr char image_reply_bytes[] =
    "HTTP/1.0 200 OK\r\nContent-type: image/gif\r\n\r\n"
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00\x21\xf9\x04\x01\x00\x00\x00"
    "\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b";
constexpr std::string_view image_reply(image_reply_bytes, sizeof image_reply_bytes - 1);
static_assert(image_reply.size() == 87);

constexpr std::string_view page_body_top =
    "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
    "<h1><center><strong>Internet M<small>ORD<i><font color=\"red\">ANE</font></i>"
    "</small></strong></center></h1>";

std::string html(std::string_view text) { return encode_by_table(html_code_table, text); }

const std::string& text_or_empty(const std::optional<std::string>& text) {
  static const std::string empty;
  return text ? *text : empty;
}

// The page for a connection that could not be opened; authority as the
// browser wrote it, reason the error text.
std::string connect_failed_page(std::string_view authority, std::string_view reason) {
  std::string page =
      "HTTP/1.0 503 Connect failed\n"
      "Content-Type: text/html\n"
      "\n"
      "<html>\n"
      "<head>\n"
      "<title>Internet Mordane: Connect failed</title>\n"
      "</head>\n";
  page += page_body_top;
  page += "TCP connection to '" + html(authority) + "' failed: " + html(reason) + ".\n";
  page += "<br></body>\n</html>\n";
  return page;
}

std::string no_such_domain_page(std::string_view host) {
  std::string page =
      "HTTP/1.0 404 Non-existent domain\n"
      "Content-Type: text/html\n"
      "\n"
      "<html>\n"
      "<head>\n"
      "<title>Internet Mordane: Non-existent domain</title>\n"
      "</head>\n";
  page += page_body_top;
  page += "No such domain: " + html(host) + "\n";
  page += "</body>\n</html>\n";
  return page;
}

std::string connect_reply() {
  return std::string("HTTP/1.0 200 Connection established\nProxy-Agent: ") +
         active_variant.version_text + "\n\n";
}

// Sends a page the proxy composed, with its copy in the log under bit 16.
void send_page(int fd, const std::string& page) {
  sock_write(fd, page);
  if (settings.debug_flags & debug_raw) log_text(page);
}

// A line about a failed operation, completed by the text of err.
void log_error_line(const std::string& message, int err) {
  log_text(message);
  errno = err;
  log_errno(log_stream, "");
}

bool is_image_path(std::string& path) {
  for (char& c : path)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return path.find(".gif") != std::string::npos || path.find(".jpg") != std::string::npos ||
         path.find(".jpeg") != std::string::npos;
}

// Reads the browser's first line into conn.request. Gives up at end of
// stream, an empty first line or an over-long header; *read_total counts
// every byte read.
void read_request_line(conn_state& conn, char* buffer, std::size_t* read_total) {
  for (;;) {
    if (*read_total > header_limit) return;
    const int n = sock_read(conn.client_fd, buffer, read_size);
    if (n <= 0) return;
    *read_total += static_cast<std::size_t>(n);
    iob_append(conn, buffer, n);
    std::string line;
    const line_result result = iob_next_line(conn, &line);
    if (result == line_result::end_of_header) return;
    if (result == line_result::line) {
      parse_request_line(line, conn.request);
      return;
    }
  }
}

// Sends the rebuilt request to the server, or the CONNECT reply to the
// browser; false when the exchange ends here.
bool send_request(conn_state& conn, const gateway_proto& gateway, const std::string& header) {
  const request_info& req = conn.request;
  if (gateway.parent_host || !req.is_tunnel) {
    const int written = sock_write(conn.server_fd, header);
    if (written != static_cast<int>(header.size()) || iob_flush(conn.server_fd, conn) < 0) {
      const int err = errno;
      if (settings.debug_flags & debug_connect)
        log_error_line(program_label + ": write header to: " + *req.authority + " failed: ", err);
      send_page(conn.client_fd, connect_failed_page(*req.authority, errno_text(err)));
      return false;
    }
    return true;
  }
  const std::string reply = connect_reply();
  if (sock_write(conn.client_fd, reply) != static_cast<int>(reply.size())) return false;
  // What the browser sent behind its CONNECT header is dropped.
  conn.iob = iob{};
  return true;
}

// Moves uninspected bytes from one socket to the other: through a pipe with
// splice, kernel to kernel, or, where splice cannot serve these sockets (or
// debug bit 16 wants a copy of every byte written), through a buffer. Each
// call takes what one read brings, at most pass_block bytes, and writes all of
// it before it returns, so the bytes arrive unchanged and in order.
struct pass_through {
  unique_fd pipe_out;  // splice's pipe: written by the read side...
  unique_fd pipe_in;   // ...and drained into the destination
  int capacity = 0;    // bytes the pipe holds; 0: splice not (yet) tried
  bool buffered = false;
  std::vector<char> buffer;
};
enum class pass_result { moved, end_of_stream, read_failed, write_failed };

bool open_pipe(pass_through& pass) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  pass.pipe_in.reset(ends[0]);
  pass.pipe_out.reset(ends[1]);
  // A larger pipe moves more per call; the default size still works.
  const int size = fcntl(ends[1], F_SETPIPE_SZ, pass_block);
  pass.capacity = size > 0 ? size : fcntl(ends[1], F_GETPIPE_SZ);
  return pass.capacity > 0;
}

pass_result pass_buffered(pass_through& pass, int from, int to) {
  if (pass.buffer.empty()) pass.buffer.resize(pass_block);
  const int n = sock_read(from, pass.buffer.data(), pass_block);
  if (n < 0) return pass_result::read_failed;
  if (n == 0) return pass_result::end_of_stream;
  return sock_write(to, pass.buffer.data(), n) == n ? pass_result::moved : pass_result::write_failed;
}

pass_result pass_bytes(pass_through& pass, int from, int to) {
  if (!pass.buffered && pass.capacity == 0 &&
      ((settings.debug_flags & debug_raw) || !open_pipe(pass)))
    pass.buffered = true;
  if (pass.buffered) return pass_buffered(pass, from, to);
  const ssize_t n = splice(from, nullptr, pass.pipe_out.get(), nullptr,
                           static_cast<std::size_t>(pass.capacity), SPLICE_F_MOVE);
  if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
    pass.buffered = true;  // nothing was taken from the socket
    return pass_buffered(pass, from, to);
  }
  if (n < 0) return pass_result::read_failed;
  if (n == 0) return pass_result::end_of_stream;
  for (ssize_t left = n; left > 0;) {
    const ssize_t m = splice(pass.pipe_in.get(), nullptr, to, nullptr,
                             static_cast<std::size_t>(left), SPLICE_F_MOVE);
    if (m <= 0) {
      if (m == 0) errno = EPIPE;  // the socket took nothing and said nothing
      return pass_result::write_failed;
    }
    left -= m;
  }
  return pass_result::moved;
}

// The server's side failed: the browser gets the 503 page, even after part
// of the response.
void server_read_failed(conn_state& conn, int err) {
  const request_info& req = conn.request;
  log_error_line(program_label + ": read from: " + text_or_empty(req.host) + " failed: ", err);
  send_page(conn.client_fd, connect_failed_page(*req.authority, errno_text(err)));
}

// Relays until either side closes or fails. The server's response header is
// collected and rebuilt once; after it (and from the start for a tunnel)
// bytes pass unchanged.
void relay(conn_state& conn, char* buffer) {
  const request_info& req = conn.request;
  bool header_passed = req.is_tunnel != 0;
  std::size_t server_header_bytes = 0;
  pass_through pass;
  pollfd sides[2] = {{.fd = conn.client_fd, .events = POLLIN, .revents = 0},
                     {.fd = conn.server_fd, .events = POLLIN, .revents = 0}};
  constexpr short readable = POLLIN | POLLHUP | POLLERR;
  for (;;) {
    sides[0].revents = sides[1].revents = 0;
    if (poll(sides, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_error_line(program_label + ": select() failed!: ", errno);
      return;
    }
    if ((sides[0].revents | sides[1].revents) & POLLNVAL) {
      log_error_line(program_label + ": select() failed!: ", EBADF);
      return;
    }

    if ((sides[0].revents & readable) && header_passed) {
      const pass_result result = pass_bytes(pass, conn.client_fd, conn.server_fd);
      if (result == pass_result::write_failed) {
        log_error_line(program_label + ": write to: " + text_or_empty(req.host) + " failed: ",
                       errno);
        return;
      }
      if (result != pass_result::moved) return;
      continue;
    }
    if (sides[0].revents & readable) {
      const int n = sock_read(conn.client_fd, buffer, read_size);
      if (n <= 0) return;
      if (sock_write(conn.server_fd, buffer, n) != n) {
        log_error_line(program_label + ": write to: " + text_or_empty(req.host) + " failed: ",
                       errno);
        return;
      }
      continue;
    }
    if (!(sides[1].revents & readable)) return;

    if (header_passed) {
      const pass_result result = pass_bytes(pass, conn.server_fd, conn.client_fd);
      if (result == pass_result::moved) continue;
      if (result == pass_result::write_failed)
        log_error_line(program_label + ": write to client failed: ", errno);
      else if (result == pass_result::read_failed)
        server_read_failed(conn, errno);
      return;
    }

    const int n = sock_read(conn.server_fd, buffer, read_size);
    if (n < 0) {
      server_read_failed(conn, errno);
      return;
    }
    if (n == 0) return;

    server_header_bytes += static_cast<std::size_t>(n);
    iob_append(conn, buffer, n);
    line_result result;
    std::string line;
    while ((result = iob_next_line(conn, &line)) == line_result::line)
      text_list_append(conn.header_list, line);
    if (result == line_result::need_more_data) {
      if (server_header_bytes > header_limit) {
        log_error_line(program_label + ": read from: " + text_or_empty(req.host) + " failed: ",
                       EMSGSIZE);
        send_page(conn.client_fd, connect_failed_page(*req.authority, errno_text(EMSGSIZE)));
        return;
      }
      continue;
    }

    const std::string header = rewrite_header(server_header_handlers, server_header_adders, conn);
    text_list_clear(conn.header_list);
    if (header.empty()) return;  // nothing may stand in for a missing header
    const int written = sock_write(conn.client_fd, header);
    if (written != static_cast<int>(header.size()) || iob_flush(conn.client_fd, conn) < 0) {
      const int err = errno;
      if (settings.debug_flags & debug_connect)
        log_error_line(program_label + ": write header to client failed: ", err);
      return;
    }
    header_passed = true;
  }
}

}  // namespace

void serve_one(conn_state& conn) {
  relay_request(conn);
  sock_close(conn.client_fd);
  if (conn.server_fd >= 0) sock_close(conn.server_fd);
  conn.busy = 0;
}

void relay_request(conn_state& conn) {
  char buffer[read_size];
  request_info& req = conn.request;
  std::size_t header_bytes = 0;

  read_request_line(conn, buffer, &header_bytes);
  if (!req.full_line) {
    sock_write(conn.client_fd, invalid_request_reply);
    return;
  }

  const gateway_proto& gateway = choose_route(req, conn);

  if (gateway.parent_host)
    text_list_append(conn.header_list, *req.full_line);
  else if (!req.is_tunnel)
    text_list_append(conn.header_list, *req.method + " " + *req.path + " " + *req.version);

  // The header handlers read these flags, so they are set before the rewrite.
  if (const cookie_rule* rule = find_cookie_rule(req, conn)) {
    conn.cookie_send_ok = rule->send_ok;
    conn.cookie_accept_ok = rule->accept_ok;
  } else {
    conn.cookie_send_ok = 0;
    conn.cookie_accept_ok = 0;
  }

  for (;;) {
    std::string line;
    const line_result result = iob_next_line(conn, &line);
    if (result == line_result::end_of_header) break;
    if (result == line_result::line) {
      text_list_append(conn.header_list, line);
      continue;
    }
    if (header_bytes > header_limit) {
      sock_write(conn.client_fd, invalid_request_reply);
      return;
    }
    // A browser that closes leaves errno as it was; a stale number (the
    // listener's last waitpid, say) would name a failure that did not happen.
    errno = 0;
    const int n = sock_read(conn.client_fd, buffer, read_size);
    if (n <= 0) {
      log_error_line(program_label + ": read from client failed: ", errno);
      return;
    }
    header_bytes += static_cast<std::size_t>(n);
    iob_append(conn, buffer, n);
  }

  std::string header = rewrite_header(client_header_handlers, client_header_adders, conn);
  text_list_clear(conn.header_list);
  if (header.empty()) return;  // nothing may stand in for a missing header

  std::optional<std::string> answer = find_intercept_page(req, conn);
  if (!answer) answer = check_block_rules(req, conn);
  if (!answer) answer = check_trust_rules(req, conn);

  if (answer) {
    if (settings.debug_flags & debug_request)
      log_printf("%s: GPC\t%s%s crunch!\n", program_label.c_str(), req.authority->c_str(),
                 req.path->c_str());
    if (active_variant.image_substitution && is_image_path(*req.path))
      sock_write(conn.client_fd, image_reply);
    else
      sock_write(conn.client_fd, *answer);
    if (settings.debug_flags & debug_raw) log_text(*answer);
    return;
  }

  if (settings.debug_flags & debug_request)
    log_printf("%s: GPC\t%s%s\n", program_label.c_str(), req.authority->c_str(),
               req.path->c_str());
  if (settings.debug_flags & debug_connect) {
    if (gateway.parent_host)
      log_printf("%s: connect via %s:%d to: %s ... ", program_label.c_str(),
                 gateway.parent_host->c_str(), gateway.parent_port, req.authority->c_str());
    else
      log_printf("%s: connect to: %s ... ", program_label.c_str(), req.authority->c_str());
  }

  const int fd = gateway_connect(gateway, req, conn);
  if (fd < 0) {
    const int err = errno;
    conn.server_fd = -1;
    if (settings.debug_flags & debug_connect)
      log_error_line(program_label + ": connect to: " + *req.authority + " failed: ", err);
    if (err == EINVAL)
      send_page(conn.client_fd, no_such_domain_page(*req.host));
    else
      send_page(conn.client_fd, connect_failed_page(*req.authority, errno_text(err)));
    return;
  }
  conn.server_fd = fd;
  if (settings.debug_flags & debug_connect) log_printf("OK\n");

  if (!send_request(conn, gateway, header)) return;
  header = std::string();

  relay(conn, buffer);
}

}  // namespace mordane
