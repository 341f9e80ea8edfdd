// core/relay.cc: the relay between the browser and the server: non-blocking
// sides, one direction each way, splice or buffer I/O, and the collection and
// rebuilding of the server's response header.
#include "core/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/replies.h"
#include "http/parsers.h"

namespace mordane {

namespace {

// Once the server's header has passed (in a tunnel, from the start) bytes
// are moved without being looked at, in blocks of up to this many bytes.
constexpr int pass_block = 1 << 20;

// Non-blocking sockets let the relay write only what a side takes and keep
// reading the other meanwhile; a blocking write could wait on a peer that is
// itself waiting for the proxy to read. The old flags come back when the
// relay ends, or earlier, before a page goes out with one write.
struct nonblocking_sides {
  int fds[2];
  int flags[2];
  nonblocking_sides(int first, int second) : fds{first, second} {
    for (int i = 0; i < 2; ++i) {
      flags[i] = fcntl(fds[i], F_GETFL);
      if (flags[i] != -1) fcntl(fds[i], F_SETFL, flags[i] | O_NONBLOCK);
    }
  }
  nonblocking_sides(const nonblocking_sides&) = delete;
  nonblocking_sides& operator=(const nonblocking_sides&) = delete;
  ~nonblocking_sides() { restore(); }
  void restore() {
    const int kept = errno;
    for (int i = 0; i < 2; ++i) {
      if (flags[i] != -1) fcntl(fds[i], F_SETFL, flags[i]);
      flags[i] = -1;
    }
    errno = kept;
  }
};

// One direction of the relay, from one socket to the other. The bytes read
// from `from` that `to` has not taken yet wait here: in the pipe when they
// were spliced, kernel to kernel, otherwise in the buffer (the browser's
// bytes before the server header has passed, the rebuilt response header,
// and every uninspected block where splice cannot serve these sockets or
// debug bit 16 wants a copy of each byte written). The source is read again
// only once all of it is written, so the bytes arrive unchanged and in order,
// and the direction holds at most one read: up to pass_block bytes.
struct direction {
  int from = -1;
  int to = -1;
  unique_fd pipe_out;  // splice's pipe: written by the read side...
  unique_fd pipe_in;   // ...and drained into the destination
  int capacity = 0;    // bytes the pipe holds; 0: splice not (yet) tried
  bool buffered = false;
  std::size_t in_pipe = 0;  // bytes waiting in the pipe
  std::vector<char> buffer;
  std::size_t begin = 0;  // bytes waiting in the buffer: [begin, end)
  std::size_t end = 0;
  // Of the waiting bytes, those of the rebuilt response header and of the
  // body bytes that came with it (their failure has a line of its own).
  std::size_t header_left = 0;
};
enum class read_result { moved, nothing_yet, end_of_stream, failed };

// How long a wait of the relay may last: idle-timeout, or no limit.
int idle_wait_ms() { return settings.idle_timeout > 0 ? settings.idle_timeout * 1000 : -1; }

// A relay in which nothing moved either way for idle-timeout seconds ends.
void log_idle_end() {
  if (settings.debug_flags & debug_connect)
    log_printf("%s: nothing moved for %d seconds, connection closed\n", program_label.c_str(),
               settings.idle_timeout);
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

// One read of at most limit bytes from d.from into the buffer. Only called
// while nothing waits in d.
read_result read_to_buffer(direction& d, int limit) {
  if (d.buffer.size() < static_cast<std::size_t>(limit))
    d.buffer.resize(static_cast<std::size_t>(limit));
  const int n = sock_read(d.from, d.buffer.data(), limit);
  if (n > 0) {
    d.begin = 0;
    d.end = static_cast<std::size_t>(n);
    return read_result::moved;
  }
  if (n == 0) return read_result::end_of_stream;
  return would_wait(errno) ? read_result::nothing_yet : read_result::failed;
}

// One read of uninspected bytes, spliced into the pipe or, where splice
// cannot serve, into the buffer. Only called while nothing waits in d.
read_result read_through(direction& d) {
  if (!d.buffered && d.capacity == 0 && ((settings.debug_flags & debug_raw) || !open_pipe(d)))
    d.buffered = true;
  if (d.buffered) return read_to_buffer(d, pass_block);
  const ssize_t n = splice(d.from, nullptr, d.pipe_out.get(), nullptr,
                           static_cast<std::size_t>(d.capacity), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    d.in_pipe = static_cast<std::size_t>(n);
    return read_result::moved;
  }
  if (n == 0) return read_result::end_of_stream;
  if (errno == EINVAL || errno == ENOSYS) {
    d.buffered = true;  // nothing was taken from the socket
    return read_to_buffer(d, pass_block);
  }
  return would_wait(errno) ? read_result::nothing_yet : read_result::failed;
}

// A write of what fd takes now of length bytes; under debug bit 16 the log
// gets a copy of exactly the bytes taken, so none is logged twice.
ssize_t write_some(int fd, const char* bytes, std::size_t length) {
  const ssize_t n = write(fd, bytes, length);
  if (n > 0 && (settings.debug_flags & debug_raw))
    log_raw(std::string_view(bytes, static_cast<std::size_t>(n)));
  return n;
}

// Writes what d.to takes now of the waiting bytes; the rest keeps waiting.
// false when the write failed (errno tells why).
bool write_waiting(direction& d) {
  while (waiting(d)) {
    const ssize_t n =
        d.in_pipe > 0 ? splice(d.pipe_in.get(), nullptr, d.to, nullptr, d.in_pipe,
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
    if (d.in_pipe > 0)
      d.in_pipe -= taken;
    else
      d.begin += taken;
    d.header_left -= std::min(d.header_left, taken);
  }
  return true;
}

// The failed write of d, in the words of the side that did not take it.
void log_write_failed(const conn_state& conn, const direction& d, int err) {
  if (d.to == conn.server_fd)
    log_error_line(program_label + ": write to: " + text_or_empty(conn.request.host) + " failed: ",
                   err);
  else if (d.header_left == 0)
    log_error_line(program_label + ": write to client failed: ", err);
  else if (settings.debug_flags & debug_connect)
    log_error_line(program_label + ": write header to client failed: ", err);
}

// Writes out all that waits in d before the exchange ends, waiting for its
// destination as long as it takes (the relay has no time limit); a failure
// is logged.
void write_out(const conn_state& conn, direction& d) {
  for (;;) {
    if (!write_waiting(d)) {
      log_write_failed(conn, d, errno);
      return;
    }
    if (!waiting(d)) return;
    pollfd out = {.fd = d.to, .events = POLLOUT, .revents = 0};
    const int ready = poll(&out, 1, idle_wait_ms());
    if (ready < 0 && errno != EINTR) {
      log_error_line(program_label + ": select() failed!: ", errno);
      return;
    }
    if (ready == 0) {
      log_idle_end();
      return;
    }
  }
}

// d's destination failed: logged, and the exchange ends once the bytes
// already read from that side have reached the other one.
void end_on_write_failure(const conn_state& conn, direction& d, direction& back) {
  log_write_failed(conn, d, errno);
  write_out(conn, back);
}

// The server's side failed: the browser gets the 503 page, even after part
// of the response.
void server_read_failed(conn_state& conn, int err) {
  const request_info& req = conn.request;
  log_error_line(program_label + ": read from: " + text_or_empty(req.host) + " failed: ", err);
  send_page(conn.client_fd, connect_failed_page(*req.authority, errno_text(err)));
}

// What to watch a side for: readable while its outgoing direction holds
// nothing, writable while its incoming one holds something; a side with
// neither is left out, so that a hang-up there cannot make the wait spin.
pollfd watch(int fd, bool read, bool write) {
  const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  return {.fd = events != 0 ? fd : -1, .events = events, .revents = 0};
}

enum class header_step { collecting, passed, ended };

// One read of the server's response header: its lines are collected, and
// once it has ended it is rebuilt and queued for the browser with the body
// bytes that came with it.
header_step collect_server_header(conn_state& conn, char* buffer, direction& down,
                                  direction& up, std::size_t* header_bytes,
                                  nonblocking_sides& nonblocking) {
  const request_info& req = conn.request;
  const int n = sock_read(conn.server_fd, buffer, read_size);
  if (n < 0 && would_wait(errno)) return header_step::collecting;
  if (n < 0) {
    const int err = errno;
    nonblocking.restore();
    server_read_failed(conn, err);
    return header_step::ended;
  }
  if (n == 0) {
    write_out(conn, up);
    return header_step::ended;
  }

  *header_bytes += static_cast<std::size_t>(n);
  iob_append(conn, buffer, n);
  line_result result;
  std::string line;
  while ((result = iob_next_line(conn, &line)) == line_result::line)
    text_list_append(conn.header_list, line);
  if (result == line_result::need_more_data) {
    if (*header_bytes <= header_limit) return header_step::collecting;
    log_error_line(program_label + ": read from: " + text_or_empty(req.host) + " failed: ",
                   EMSGSIZE);
    nonblocking.restore();
    send_page(conn.client_fd, connect_failed_page(*req.authority, errno_text(EMSGSIZE)));
    return header_step::ended;
  }

  const std::string header = rewrite_header(server_header_handlers, server_header_adders, conn);
  text_list_clear(conn.header_list);
  if (header.empty()) return header_step::ended;  // nothing may stand in for a missing header
  // The header and the body bytes after it wait to be written like any other
  // bytes, so that the browser's side is still read while they go out.
  const std::string_view body_start = std::string_view(conn.iob.data).substr(conn.iob.next_unread);
  down.buffer.assign(header.begin(), header.end());
  down.buffer.insert(down.buffer.end(), body_start.begin(), body_start.end());
  conn.iob = iob{};
  down.begin = 0;
  down.end = down.header_left = down.buffer.size();
  return header_step::passed;
}

}  // namespace

void relay(conn_state& conn, const relay_setup& setup) {
  char buffer[read_size];
  bool header_passed = setup.pass_through;
  std::size_t server_header_bytes = 0;
  nonblocking_sides nonblocking(conn.client_fd, conn.server_fd);
  direction up;  // browser to server
  up.from = conn.client_fd;
  up.to = conn.server_fd;
  direction down;  // server to browser
  down.from = conn.server_fd;
  down.to = conn.client_fd;
  const pipes_given_back give_back{up, down};
  constexpr short readable = POLLIN | POLLHUP | POLLERR;
  constexpr short writable = POLLOUT | POLLHUP | POLLERR;
  for (;;) {
    const bool read_browser = !waiting(up);
    const bool write_browser = waiting(down);
    const bool read_server = !waiting(down);
    const bool write_server = waiting(up);
    pollfd sides[2] = {watch(conn.client_fd, read_browser, write_browser),
                       watch(conn.server_fd, read_server, write_server)};
    const int ready = poll(sides, 2, idle_wait_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      log_error_line(program_label + ": select() failed!: ", errno);
      return;
    }
    if (ready == 0) {
      log_idle_end();
      return;
    }
    if ((sides[0].revents | sides[1].revents) & POLLNVAL) {
      log_error_line(program_label + ": select() failed!: ", EBADF);
      return;
    }

    if (read_browser && (sides[0].revents & readable)) {
      const read_result got = header_passed ? read_through(up) : read_to_buffer(up, read_size);
      if (got == read_result::end_of_stream) {
        write_out(conn, down);  // the browser may still be reading
        return;
      }
      if (got == read_result::failed) return;
      if (!write_waiting(up)) {
        end_on_write_failure(conn, up, down);
        return;
      }
    }
    if (write_browser && (sides[0].revents & writable) && !write_waiting(down)) {
      end_on_write_failure(conn, down, up);
      return;
    }

    if (read_server && (sides[1].revents & readable)) {
      if (header_passed) {
        const read_result got = read_through(down);
        if (got == read_result::end_of_stream) {
          write_out(conn, up);  // the server may still be reading
          return;
        }
        if (got == read_result::failed) {
          const int err = errno;
          nonblocking.restore();
          server_read_failed(conn, err);
          return;
        }
      } else {
        const header_step step =
            collect_server_header(conn, buffer, down, up, &server_header_bytes, nonblocking);
        if (step == header_step::ended) return;
        header_passed = step == header_step::passed;
      }
      if (!write_waiting(down)) {
        end_on_write_failure(conn, down, up);
        return;
      }
    }
    if (write_server && (sides[1].revents & writable) && !write_waiting(up)) {
      end_on_write_failure(conn, up, down);
      return;
    }
  }
}

}  // namespace mordane
