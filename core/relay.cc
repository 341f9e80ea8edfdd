// core/relay.cc: the relay between the browser and the server: one direction
// each way over the non-blocking sides, splice or buffer I/O, and the
// collection and rebuilding of the server's response header.
#include "core/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/replies.h"
#include "http/body.h"
#include "http/parsers.h"

namespace mordane {

namespace {

// Once the server's header has passed (in a tunnel, from the start) bytes
// are moved without being looked at, in blocks of up to this many bytes.
constexpr int pass_block = 1 << 20;

// One direction of the relay, from one socket to the other. The bytes read
// from `from` that `to` has not taken yet wait here: in the pipe when they
// were spliced, kernel to kernel, otherwise in the buffer (the rebuilt
// response header, a chunked upload, and every block where splice cannot
// serve these sockets or debug bit 16 wants a copy of each byte written). The
// source is read again only once all of it is written, so the bytes arrive
// unchanged and in order, and the direction holds at most one read: up to
// pass_block bytes.
struct direction {
  byte_stream from;
  byte_stream to;
  unique_fd pipe_out;  // splice's pipe: written by the read side...
  unique_fd pipe_in;   // ...and drained into the destination
  int capacity = 0;    // bytes the pipe holds; 0: splice not (yet) tried
  bool buffered = false;
  std::size_t in_pipe = 0;  // bytes waiting in the pipe
  std::vector<char> buffer;
  std::size_t begin = 0;  // bytes waiting in the buffer: [begin, end)
  std::size_t end = 0;
  // Of the waiting bytes, those of the rebuilt response headers and of the
  // body bytes that came with them (their failure has a line of its own).
  std::size_t header_left = 0;
  std::uint64_t queued = 0;  // bytes ever put into this direction
  std::uint64_t written = 0;  // ...and taken by `to`
  bool source_ended = false;  // `from` gave end of stream
  bool shut = false;          // ...and that end was passed on to `to`
  bool dead = false;          // `to` failed: what `from` sends is dropped
};
enum class read_result { moved, nothing_yet, end_of_stream, failed };

// The shorter of two limits in seconds, 0 standing for none.
int shorter_limit(int a, int b) {
  if (a <= 0) return b;
  if (b <= 0) return a;
  return std::min(a, b);
}

// How long, in seconds, nothing may move before the relay ends: idle-timeout,
// and while the server's response header is awaited, response-timeout if
// that is shorter; 0 for no limit.
int quiet_limit(bool awaiting_header) {
  return awaiting_header ? shorter_limit(settings.response_timeout, settings.idle_timeout)
                         : settings.idle_timeout;
}

bool waiting(const direction& d) { return d.in_pipe > 0 || d.begin < d.end; }

bool would_wait(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Splice pipes kept from one connection to the next of this process, one
// per direction: a pipe of pass_block bytes costs a pipe2, a size change
// and two closes, every connection again, even for a body of 100 bytes. A
// pipe is kept only when it is empty, so nothing of one connection can
// reach the next.
struct kept_pipe {
  unique_fd pipe_out;
  unique_fd pipe_in;
  int capacity = 0;
};
constexpr std::size_t pipes_kept = 2;
std::vector<kept_pipe> spare_pipes;

void keep_pipe(direction& d) {
  if (d.capacity <= 0 || d.pipe_in.get() < 0 || d.in_pipe != 0 ||
      spare_pipes.size() >= pipes_kept)
    return;
  spare_pipes.push_back(
      {.pipe_out = std::move(d.pipe_out), .pipe_in = std::move(d.pipe_in), .capacity = d.capacity});
}

// Gives the pipes of both directions back when the relay ends, however it ends.
struct pipes_given_back {
  direction& up;
  direction& down;
  pipes_given_back(direction& a, direction& b) : up(a), down(b) {}
  pipes_given_back(const pipes_given_back&) = delete;
  pipes_given_back& operator=(const pipes_given_back&) = delete;
  ~pipes_given_back() {
    keep_pipe(up);
    keep_pipe(down);
  }
};

bool open_pipe(direction& d) {
  if (!spare_pipes.empty()) {
    kept_pipe& kept = spare_pipes.back();
    d.pipe_out = std::move(kept.pipe_out);
    d.pipe_in = std::move(kept.pipe_in);
    d.capacity = kept.capacity;
    spare_pipes.pop_back();
    return true;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  d.pipe_in.reset(ends[0]);
  d.pipe_out.reset(ends[1]);
  // A larger pipe moves more per call; the default size still works.
  const int size = fcntl(ends[1], F_SETPIPE_SZ, pass_block);
  d.capacity = size > 0 ? size : fcntl(ends[1], F_GETPIPE_SZ);
  return d.capacity > 0;
}

// Puts bytes behind those waiting in d's buffer.
void queue_bytes(direction& d, std::string_view bytes) {
  if (d.begin == d.end) d.begin = d.end = 0;
  d.buffer.resize(d.end);
  d.buffer.insert(d.buffer.end(), bytes.begin(), bytes.end());
  d.end = d.buffer.size();
  d.queued += bytes.size();
}

// One read of at most limit bytes from d.from into the buffer. Only called
// while nothing waits in d.
read_result read_to_buffer(direction& d, int limit) {
  if (d.buffer.size() < static_cast<std::size_t>(limit))
    d.buffer.resize(static_cast<std::size_t>(limit));
  const long n = d.from.read(d.buffer.data(), static_cast<std::size_t>(limit));
  if (n > 0) {
    d.begin = 0;
    d.end = static_cast<std::size_t>(n);
    d.queued += static_cast<std::size_t>(n);
    return read_result::moved;
  }
  if (n == 0) return read_result::end_of_stream;
  return would_wait(errno) ? read_result::nothing_yet : read_result::failed;
}

// One read of at most limit uninspected bytes, spliced into the pipe or,
// where splice cannot serve, into the buffer. Only called while nothing
// waits in d.
read_result read_through(direction& d, int limit = pass_block) {
  if (!d.buffered && d.capacity == 0 &&
      ((settings.debug_flags & debug_raw) || !d.from.plain() || !d.to.plain() || !open_pipe(d)))
    d.buffered = true;
  if (d.buffered) return read_to_buffer(d, limit);
  const ssize_t n = splice(d.from.fd, nullptr, d.pipe_out.get(), nullptr,
                           static_cast<std::size_t>(std::min(d.capacity, limit)),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    d.in_pipe = static_cast<std::size_t>(n);
    d.queued += static_cast<std::size_t>(n);
    return read_result::moved;
  }
  if (n == 0) return read_result::end_of_stream;
  if (errno == EINVAL || errno == ENOSYS) {
    d.buffered = true;  // nothing was taken from the socket
    return read_to_buffer(d, limit);
  }
  return would_wait(errno) ? read_result::nothing_yet : read_result::failed;
}

// A write of what fd takes now of length bytes; under debug bit 16 the log
// gets a copy of exactly the bytes taken, so none is logged twice.
ssize_t write_some(const byte_stream& to, const char* bytes, std::size_t length) {
  const ssize_t n = to.write(bytes, length);
  if (n > 0 && (settings.debug_flags & debug_raw))
    log_raw(std::string_view(bytes, static_cast<std::size_t>(n)));
  return n;
}

// Writes what d.to takes now of the waiting bytes; the rest keeps waiting.
// false when the write failed (errno tells why).
bool write_waiting(direction& d) {
  while (waiting(d)) {
    const ssize_t n =
        d.in_pipe > 0 ? splice(d.pipe_in.get(), nullptr, d.to.fd, nullptr, d.in_pipe,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                      : write_some(d.to, d.buffer.data() + d.begin, d.end - d.begin);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) {
      errno = EPIPE;  // the socket took nothing and said nothing
      return false;
    }
    const std::size_t taken = static_cast<std::size_t>(n);
    d.written += taken;
    if (d.in_pipe > 0)
      d.in_pipe -= taken;
    else
      d.begin += taken;
    d.header_left -= std::min(d.header_left, taken);
  }
  return true;
}

// An interim response (100 Continue, 103 Early Hints, ...) is followed by
// another header; 101 Switching Protocols is the final one.
bool is_interim(int status) { return status >= 100 && status <= 199 && status != 101; }

enum class header_step { collecting, passed, ended };

// Everything one relay works on.
struct exchange {
  conn_state& conn;
  bool tunnel;
  bool header_passed;
  body_framing upload;  // what of the browser's bytes belongs to the request
  const bool head_request;
  const bool frame_response;
  const bool keep_next;  // the browser's bytes behind the request are kept
  // Once the final header passed with frame_response: where the response
  // body ends; until_close otherwise (the server's close ends it).
  body_framing response = {.kind = body_kind::until_close};
  bool server_keeps = false;  // the server's header asked to keep its connection
  bool server_extra = false;  // the server sent bytes behind its response
  bool failed = false;        // a side failed, or the wait did
  std::string browser_rest;   // the browser's bytes behind the request body
  std::size_t header_bytes = 0;  // of the server's response headers so far
  direction up;    // browser to server
  direction down;  // server to browser
  bool over = false;
  char buffer[read_size];

  exchange(conn_state& c, const relay_setup& setup)
      : conn(c),
        tunnel(setup.pass_through),
        header_passed(setup.pass_through),
        upload(setup.upload),
        head_request(setup.head_request),
        frame_response(setup.frame_response && !setup.pass_through),
        keep_next(setup.keep_next_request && !setup.pass_through) {
    up.from = down.to = browser_stream(c);
    up.to = down.from = server_stream(c);
  }
};

// The response has ended where its framing said (never for one that the
// server's close ends, nor in a tunnel).
bool response_done(const exchange& x) {
  return x.header_passed && !x.tunnel && x.response.kind != body_kind::until_close &&
         body_done(x.response);
}

// The failed write of d, in the words of the side that did not take it.
void log_write_failed(const exchange& x, const direction& d, int err) {
  if (&d == &x.up)
    log_error_text(program_label + ": write to: " + text_or_empty(x.conn.request.host) +
                       " failed: ", err);
  else if (d.header_left == 0)
    log_error_text(program_label + ": write to client failed: ", err);
  else if (settings.debug_flags & debug_connect)
    log_error_text(program_label + ": write header to client failed: ", err);
}

// The server no longer takes the upload: logged, and what the browser still
// sends is dropped while the server's answer goes on reaching the browser.
void upload_failed(exchange& x, int err) {
  log_write_failed(x, x.up, err);
  x.failed = true;
  x.up.dead = true;
  // What still waits is dropped, the pipe with it: it goes to no other
  // connection.
  x.up.pipe_in.reset();
  x.up.pipe_out.reset();
  x.up.capacity = 0;
  x.up.buffered = true;
  x.up.in_pipe = 0;
  x.up.begin = x.up.end = 0;
}

// The browser no longer takes the response: logged, and the exchange ends.
void download_failed(exchange& x, int err) {
  log_write_failed(x, x.down, err);
  x.failed = true;
  x.over = true;
}

// A reply of the proxy's own may take the place of the server's answer only
// while nothing of that answer went to the browser, and never in a tunnel.
bool answer_not_begun(const exchange& x) { return !x.tunnel && x.down.queued == 0; }

// The 503 page in place of the server's answer, where it may stand.
void send_page_instead(exchange& x, int err) {
  if (!answer_not_begun(x)) return;
  answer_browser(x.conn, access_answer::connect_failed,
                 connect_failed_page(*x.conn.request.authority, errno_text(err)), true);
}

// The browser's chunked body broke its framing, so where its request ends
// cannot be told: nothing of it goes on from the fault, the server's side is
// shut, the exchange ends, and the browser gets the 400 reply where it may
// stand.
void upload_malformed(exchange& x) {
  x.over = x.failed = true;
  shutdown(x.conn.server_fd, SHUT_RDWR);
  if (!answer_not_begun(x)) return;
  answer_browser(x.conn, access_answer::invalid, invalid_request_reply);
}

// A read from the server failed. While the upload waits for the server, the
// failure is that of the write (a server that stops reading and resets shows
// it on both sides); otherwise it is the read's, and the browser may get the
// 503 page.
void server_read_failed(exchange& x, int err) {
  x.over = true;
  x.failed = true;
  if (waiting(x.up)) {
    log_write_failed(x, x.up, err);
    return;
  }
  log_error_text(program_label + ": read from: " + text_or_empty(x.conn.request.host) +
                     " failed: ", err);
  send_page_instead(x, err);
}

// A read from the browser failed: once part of the response is on its way,
// that is the write to the browser that cannot be done.
void browser_read_failed(exchange& x, int err) {
  x.over = true;
  x.failed = true;
  if (!x.down.shut && (x.down.queued > 0 || waiting(x.down))) log_write_failed(x, x.down, err);
}

// Of bytes the server sent behind its final header, how many go to the
// browser: those of the response. A chunked body that breaks its framing is
// relayed from there as it comes, until the server closes, and the browser's
// connection ends after it; bytes behind a response's end are dropped, and
// the server's connection is not used again.
std::size_t response_part(exchange& x, std::string_view bytes) {
  const std::size_t taken = body_take(x.response, bytes);
  if (body_failed(x.response)) {
    x.response = {.kind = body_kind::until_close};
    return bytes.size();
  }
  if (taken < bytes.size()) x.server_extra = true;
  return taken;
}

// The server's header has ended: rebuilt and queued for the browser, with the
// body bytes behind it unless it was an interim one.
header_step pass_server_header(exchange& x) {
  conn_state& conn = x.conn;
  const int status = response_status(conn.header_list);
  const bool interim = is_interim(status);
  if (!interim) conn.access.status = status;
  // The server's Connection header speaks of its connection: read here,
  // removed with what it names by the rewrite.
  conn.connection_options = connection_options_of(conn.header_list);
  if (!interim && status == 101) {
    // Switching protocols: from here on the exchange is a tunnel.
    conn.upgrade_accepted = 1;
    x.tunnel = true;
    x.upload = {.kind = body_kind::until_close};
  } else if (interim) {
    // Said again by the final header, which knows whether its end is known.
    conn.response_keeps = x.keep_next;
  } else if (x.frame_response) {
    x.response = response_body_framing(conn.header_list, x.head_request);
    const std::string_view status_line = text_or_empty(conn.header_list.items.front());
    x.server_keeps = wants_persistence(status_line.substr(0, status_line.find(' ')),
                                       conn.connection_options);
    conn.response_keeps = x.keep_next && x.response.kind != body_kind::until_close;
  }
  const std::string header = rewrite_header(server_header_handlers, server_header_adders, conn);
  conn.connection_options.clear();
  text_list_clear(conn.header_list);
  if (header.empty()) return header_step::ended;  // nothing may stand in for a missing header
  // The header waits to be written like any other bytes, so that the
  // browser's side is still read while it goes out.
  queue_bytes(x.down, header);
  x.down.header_left = x.down.end - x.down.begin;
  if (interim) return header_step::collecting;
  const std::string_view body = std::string_view(conn.iob.data).substr(conn.iob.next_unread);
  queue_bytes(x.down, body.substr(0, response_part(x, body)));
  x.down.header_left = x.down.end - x.down.begin;
  conn.iob = iob{};
  if (x.tunnel && !x.browser_rest.empty()) {
    // What the browser sent behind its request belongs to the new protocol.
    queue_bytes(x.up, x.browser_rest);
    x.browser_rest.clear();
    if (!write_waiting(x.up)) upload_failed(x, errno);
  }
  return header_step::passed;
}

// One read of the server's response header: its lines are collected, and each
// header that has ended (interim ones, then the final one) is rebuilt and
// queued for the browser.
header_step collect_server_header(exchange& x) {
  conn_state& conn = x.conn;
  const long n = x.down.from.read(x.buffer, read_size);
  if (n < 0 && would_wait(errno)) return header_step::collecting;
  if (n < 0) {
    server_read_failed(x, errno);
    return header_step::ended;
  }
  if (n == 0) {
    x.down.source_ended = true;  // what came of the header is dropped
    conn.iob = iob{};
    return header_step::collecting;
  }
  x.header_bytes += static_cast<std::size_t>(n);
  iob_append(conn, x.buffer, static_cast<int>(n));
  for (;;) {
    line_result result;
    std::string line;
    while ((result = iob_next_line(conn, &line)) == line_result::line)
      text_list_append(conn.header_list, line);
    if (result == line_result::end_of_header) {
      const header_step step = pass_server_header(x);
      if (step != header_step::collecting) return step;
      continue;  // an interim header: the next one follows
    }
    if (x.header_bytes <= header_limit) return header_step::collecting;
    log_error_text(program_label + ": read from: " + text_or_empty(conn.request.host) +
                       " failed: ", EMSGSIZE);
    send_page_instead(x, EMSGSIZE);
    return header_step::ended;
  }
}

// Bytes of the browser read past the end of the request go nowhere (without
// keep_next: with it, nothing past the request is read).
read_result read_and_drop(direction& d) {
  const read_result got = read_to_buffer(d, 65536);
  d.begin = d.end = 0;
  return got;
}

// One read of the browser's side: the request body up to its end (a tunnel:
// everything); what comes after it is read and dropped.
read_result read_upload(exchange& x) {
  direction& up = x.up;
  body_framing& body = x.upload;
  if (up.dead || body_done(body)) return read_and_drop(up);
  switch (body.kind) {
    case body_kind::until_close:
      return read_through(up);
    case body_kind::length: {
      const read_result got =
          read_through(up, static_cast<int>(std::min<std::uint64_t>(body.left, pass_block)));
      if (got == read_result::moved) body.left -= up.in_pipe + (up.end - up.begin);
      return got;
    }
    default: {
      const read_result got = read_to_buffer(up, read_size);
      if (got == read_result::moved) {
        const std::size_t taken = body_take(body, std::string_view(up.buffer.data(), up.end));
        // Behind the body: the next request, or nothing the proxy passes on.
        if (x.keep_next) x.browser_rest.append(up.buffer.data() + taken, up.end - taken);
        up.queued -= up.end - taken;
        up.end = taken;
      }
      return got;
    }
  }
}

// The browser's side is readable.
void from_browser(exchange& x) {
  const read_result got = read_upload(x);
  if (body_failed(x.upload)) {
    upload_malformed(x);
    return;
  }
  if (got == read_result::end_of_stream) x.up.source_ended = true;
  if (got == read_result::failed) browser_read_failed(x, errno);
  if (got == read_result::moved && !write_waiting(x.up)) upload_failed(x, errno);
}

// One read of the server's side once its header has passed: up to where the
// response ends (a tunnel, or a response the close ends: everything).
read_result read_response_body(exchange& x) {
  direction& down = x.down;
  body_framing& body = x.response;
  switch (body.kind) {
    case body_kind::length: {
      const read_result got =
          read_through(down, static_cast<int>(std::min<std::uint64_t>(body.left, pass_block)));
      if (got == read_result::moved) body.left -= down.in_pipe + (down.end - down.begin);
      return got;
    }
    case body_kind::chunked: {
      const read_result got = read_to_buffer(down, read_size);
      if (got == read_result::moved) {
        const std::size_t taken = response_part(x, std::string_view(down.buffer.data(), down.end));
        down.queued -= down.end - taken;
        down.end = taken;
      }
      return got;
    }
    default:
      return read_through(down);
  }
}

// The server's side is readable.
void from_server(exchange& x) {
  if (!x.header_passed) {
    const header_step step = collect_server_header(x);
    if (step == header_step::ended) x.over = true;
    x.header_passed = step == header_step::passed;
  } else {
    const read_result got = read_response_body(x);
    if (got == read_result::end_of_stream) x.down.source_ended = true;
    if (got == read_result::failed) server_read_failed(x, errno);
  }
  if (!x.over && !write_waiting(x.down)) download_failed(x, errno);
}

// An end of stream passes on once all that came before it is written; the
// other direction keeps flowing.
void pass_on_ends(exchange& x) {
  if (x.up.source_ended && !waiting(x.up) && !x.up.shut) {
    if (!x.up.dead) x.up.to.shutdown_write();
    x.up.shut = true;
  }
  if (x.down.source_ended && !waiting(x.down) && !x.down.shut) {
    x.down.to.shutdown_write();
    x.down.shut = true;
  }
  // Once the response has ended, a request has nothing left to pass on
  // when its body is complete; a tunnel waits for both ends.
  const bool upload_over =
      x.up.shut || x.up.dead || (!x.tunnel && body_done(x.upload) && !waiting(x.up));
  const bool download_over = x.down.shut || (response_done(x) && !waiting(x.down));
  if (download_over && upload_over) x.over = true;
}

// What to watch a side for: readable while its outgoing direction holds
// nothing, writable while its incoming one holds something; a side with
// neither is left out, so that a hang-up there cannot make the wait spin.
pollfd watch(const byte_stream& side, bool read, bool write) {
  const short events = static_cast<short>((read ? side.events(POLLIN) : 0) |
                                          (write ? side.events(POLLOUT) : 0));
  return {.fd = events != 0 ? side.fd : -1, .events = events, .revents = 0};
}

// One round: waits for what the two directions can do next, then serves the
// browser's side first.
void relay_round(exchange& x) {
  constexpr short readable = POLLIN | POLLHUP | POLLERR;
  constexpr short writable = POLLOUT | POLLHUP | POLLERR;
  // With keep_next, nothing of the browser's next request is read here.
  const bool read_browser =
      !x.up.source_ended && !waiting(x.up) && !(x.keep_next && body_done(x.upload));
  const bool write_browser = waiting(x.down);
  const bool read_server = !x.down.source_ended && !waiting(x.down) && !response_done(x);
  const bool write_server = waiting(x.up);
  pollfd sides[2] = {watch(x.up.from, read_browser, write_browser),
                     watch(x.down.from, read_server, write_server)};
  const bool awaiting_header = !x.tunnel && !x.header_passed;
  const int limit = quiet_limit(awaiting_header);
  // What a side holds already is read without waiting.
  const bool held = (read_browser && x.up.from.pending() > 0) ||
                    (read_server && x.down.from.pending() > 0);
  int ready = poll(sides, 2, held ? 0 : limit > 0 ? limit * 1000 : -1);
  if (held && ready >= 0) {
    if (read_browser && x.up.from.pending() > 0) sides[0].revents |= POLLIN;
    if (read_server && x.down.from.pending() > 0) sides[1].revents |= POLLIN;
    ready = 1;
  }
  if (ready < 0) {
    if (errno == EINTR) return;
    log_error_text(program_label + ": select() failed!: ", errno);
    x.over = x.failed = true;
    return;
  }
  if (ready == 0) {
    x.over = x.failed = true;
    if (awaiting_header) {
      // A server that took the request and sends no answer: the browser
      // gets the 503 page rather than a wait without end.
      log_printf("%s: no response header from %s within %d seconds\n", program_label.c_str(),
                 text_or_empty(x.conn.request.host).c_str(), limit);
      send_page_instead(x, ETIMEDOUT);
    } else if (settings.debug_flags & debug_connect) {
      log_printf("%s: nothing moved for %d seconds, connection closed\n", program_label.c_str(),
                 limit);
    }
    return;
  }
  if ((sides[0].revents | sides[1].revents) & POLLNVAL) {
    log_error_text(program_label + ": select() failed!: ", EBADF);
    x.over = x.failed = true;
    return;
  }
  if (read_browser && (sides[0].revents & readable)) from_browser(x);
  if (!x.over && write_browser && (sides[0].revents & writable) && !write_waiting(x.down))
    download_failed(x, errno);
  if (!x.over && read_server && (sides[1].revents & readable)) from_server(x);
  if (!x.over && write_server && (sides[1].revents & writable) && !write_waiting(x.up))
    upload_failed(x, errno);
  if (!x.over) pass_on_ends(x);
}

}  // namespace

relay_outcome relay(conn_state& conn, const relay_setup& setup) {
  exchange x(conn, setup);
  const pipes_given_back give_back{x.up, x.down};
  // What the browser sent behind its header (the start of a body, or a
  // tunnel's first bytes) goes first, as far as it belongs to the request.
  const std::string_view early = std::string_view(conn.iob.data).substr(conn.iob.next_unread);
  const std::size_t body_part = body_take(x.upload, early);
  queue_bytes(x.up, early.substr(0, body_part));
  if (x.keep_next) x.browser_rest.assign(early.substr(body_part));
  conn.iob = iob{};
  if (body_failed(x.upload))
    upload_malformed(x);
  else if (!write_waiting(x.up))
    upload_failed(x, errno);
  if (!x.over) pass_on_ends(x);
  while (!x.over) relay_round(x);

  conn.access.bytes += x.down.written;
  relay_outcome outcome;
  outcome.browser_sending =
      !x.up.source_ended &&
      (x.up.dead || body_failed(x.upload) || (!x.tunnel && !body_done(x.upload)));
  outcome.response_ended = !x.failed && !x.up.dead && response_done(x) && !waiting(x.down) &&
                           body_done(x.upload) && !waiting(x.up);
  outcome.server_reusable =
      outcome.response_ended && x.server_keeps && !x.server_extra && !x.down.source_ended;
  outcome.nothing_received = !x.header_passed && x.header_bytes == 0 && x.down.queued == 0 &&
                             (x.down.source_ended || x.failed);
  // The next request, as far as it came, is read from conn.iob as a first one is.
  if (x.keep_next) conn.iob.data = std::move(x.browser_rest);
  return outcome;
}

}  // namespace mordane
