// core/records.cc: text lists, the gateway table, the process-wide state and the
// socket and error helpers.
#include "core/records.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace mordane {

// Holds the state shared across the process and the small helpers that work on it. Log calls end
// in emit, which adds to a held line if there is one and otherwise writes the record to
// log_stream; log_hold opens such a line and log_complete releases it. The error helpers turn
// errno into text and put its value back after writing. unique_fd closes its descriptor through
// sock_close, and the last three functions copy a connection's rule versions out, put them back
// and compare them.
build_variant active_variant = plain_build;

namespace {
const directive_row no_directives[] = {{.name = nullptr, .apply = nullptr}};
}  // namespace
const directive_row* configuration_directives = no_directives;
connect_guard_fn connect_guard = nullptr;

void text_list_append(text_list& list, std::string_view text) {
  list.items.emplace_back(std::string(text));
}

void text_list_clear(text_list& list) { list.items.clear(); }

// Items without a value are skipped in both passes, so the reserved size is exact: "Host: a" and
// "DNT: 1" give 7+2+6+2 = 17 bytes. The empty line that ends an HTTP header is not added.
std::string text_list_join(const text_list& list) {
  std::size_t size = 0;
  for (const auto& item : list.items)
    if (item) size += item->size() + 2;
  std::string joined;
  joined.reserve(size);
  for (const auto& item : list.items) {
    if (!item) continue;
    joined += *item;
    joined += "\r\n";
  }
  return joined;
}

// Name, connect operation, SOCKS version, SOCKS host and port, parent host and port.
const gateway_proto gateway_table[] = {
    {.proto_name = "direct", .connect_op = connect_kind::direct, .socks_version = 0,
     .socks_host = std::nullopt, .socks_port = 0, .parent_host = std::nullopt, .parent_port = 0},
    {.proto_name = ".", .connect_op = connect_kind::direct, .socks_version = 0,
     .socks_host = std::nullopt, .socks_port = 0, .parent_host = std::nullopt, .parent_port = 0},
    {.proto_name = "socks", .connect_op = connect_kind::socks4, .socks_version = 40,
     .socks_host = std::nullopt, .socks_port = 1080, .parent_host = std::nullopt, .parent_port = 0},
    {.proto_name = "socks4", .connect_op = connect_kind::socks4, .socks_version = 40,
     .socks_host = std::nullopt, .socks_port = 1080, .parent_host = std::nullopt, .parent_port = 0},
    {.proto_name = "socks4a", .connect_op = connect_kind::socks4, .socks_version = 41,
     .socks_host = std::nullopt, .socks_port = 1080, .parent_host = std::nullopt, .parent_port = 0},
    {.proto_name = nullptr, .connect_op = connect_kind::direct, .socks_version = 0,
     .socks_host = std::nullopt, .socks_port = 0, .parent_host = std::nullopt, .parent_port = 0},
};
// Bound to the first row by position, so a row inserted above "direct" would change the default
// route.
const gateway_proto& default_gateway = gateway_table[0];

std::list<std::unique_ptr<conn_state>> conn_list;
proxy_settings settings;
std::string program_label = "mordane";
FILE* log_stream = stdout;
FILE* jar_stream = nullptr;
FILE* access_stream = nullptr;

namespace {

// The line being held, when there is one.
std::optional<std::string> held_line;

// Log records this process dropped since the last one the log took.
std::uint64_t log_records_dropped = 0;

// One write of the whole record. A log that takes records again first hears
// how many it missed.
void write_record(std::string_view record) {
  if (record.empty()) return;
  const std::uint64_t dropped = log_records_dropped;
  if (!write_record_to(log_stream, record, &log_records_dropped) || dropped == 0) return;
  const std::string note = program_label + ": " + std::to_string(dropped) +
                           " log records dropped: the log did not take them\n";
  log_records_dropped = 0;
  write_record_to(log_stream, note, &log_records_dropped);
}

// The record as written: under log-time the time goes before the text and,
// unless it is a raw copy, before every line that follows a line feed in it.
void emit(std::string_view text, bool raw) {
  if (text.empty()) return;
  // Held text takes no stamp here, raw or not; the time is added once, when log_complete releases
  // the line.
  if (held_line) {
    held_line->append(text);
    return;
  }
  if (!settings.log_time) {
    write_record(text);
    return;
  }
  const std::string stamp = log_time_text();
  std::string record = stamp;
  if (raw) {
    record += text;
  } else {
    // The min covers a last line without a line feed. For "a\nb" the pieces are [0,2) and [2,3);
    // for "a\n" the loop ends at 2, so no lone stamp follows the final line feed.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
      if (at > 0) record += stamp;
      record += text.substr(at, end - at);
      at = end;
    }
  }
  write_record(record);
}

}  // namespace

std::string local_time_text(const timespec& at) {
  struct tm local = {};
  localtime_r(&at.tv_sec, &local);
  char text[64];
  const std::size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(text + length, sizeof text - length, ".%03ld", at.tv_nsec / 1000000);
  return text;
}

std::string log_time_text() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return local_time_text(now) + " ";
}

void log_text(std::string_view text) { emit(text, false); }

void log_raw(std::string_view bytes) { emit(bytes, true); }

void log_printf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass over the arguments needs its own copy.
  va_copy(again, args);
  const int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  // vsnprintf returns the full length without the terminator: 511 still fits in small, 512 takes
  // the second pass.
  if (static_cast<std::size_t>(length) < sizeof small) {
    va_end(again);
    log_text(std::string_view(small, static_cast<std::size_t>(length)));
    return;
  }
  // The extra byte is for the terminator vsnprintf writes; the resize below drops it.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(static_cast<std::size_t>(length));
  log_text(text);
}

void log_error_text(std::string_view message, int err) {
  std::string line(message);
  line += errno_text(err);
  line += '\n';
  log_text(line);
  errno = err;
}

void log_hold(std::string_view text) {
  // A line already held is written out first, as it stands and without an added line feed, so a
  // second hold doesn't lose it.
  if (held_line) log_complete("");
  held_line = std::string(text);
}

void log_complete(std::string_view text) {
  if (!held_line) {
    log_text(text);
    return;
  }
  std::string line = std::move(*held_line);
  // Must come before log_text: with held_line still set, emit would append the text to it and
  // write nothing.
  held_line.reset();
  line += text;
  log_text(line);
}

// Passes on write's result, so the count may be short of length, or -1 with errno set. The debug
// copy is logged before the write and shows all the bytes offered, not those accepted.
int sock_write(int fd, const char* bytes, int length) {
  if (length <= 0) return 0;
  if (settings.debug_flags & debug_raw)
    log_raw(std::string_view(bytes, static_cast<std::size_t>(length)));
  return static_cast<int>(write(fd, bytes, static_cast<std::size_t>(length)));
}

// A length of zero or less gives 0, the same value as end of stream.
int sock_read(int fd, char* buffer, int length) {
  if (length <= 0) return 0;
  return static_cast<int>(read(fd, buffer, static_cast<std::size_t>(length)));
}

void sock_close(int fd) { close(fd); }

bool sock_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && ((flags & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

// ---- network addresses -------------------------------------------------------

namespace {
// The twelve bytes before an IPv4 address in its mapped form.
constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

net_address ipv4_address(std::uint32_t host_order) {
  net_address address;
  std::memcpy(address.bytes.data(), mapped_prefix, sizeof mapped_prefix);
  for (int i = 0; i < 4; ++i)
    address.bytes[12 + i] = static_cast<std::uint8_t>(host_order >> (24 - 8 * i));
  return address;
}

bool is_ipv4(const net_address& address) {
  return std::memcmp(address.bytes.data(), mapped_prefix, sizeof mapped_prefix) == 0;
}

std::uint32_t ipv4_of(const net_address& address) {
  if (!is_ipv4(address)) return 0;
  std::uint32_t value = 0;
  for (int i = 12; i < 16; ++i) value = value << 8 | address.bytes[i];
  return value;
}

std::string address_text(const net_address& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (is_ipv4(address)) {
    const in_addr v4 = {.s_addr = htonl(ipv4_of(address))};
    inet_ntop(AF_INET, &v4, text, sizeof text);
  } else {
    // inet_ntop writes the RFC 5952 form: lower case, no leading zeros, the
    // longest run of two or more zero groups as "::".
    inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
  }
  return text;
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::optional<net_address> numeric_address(std::string_view host) {
  const std::string_view written = host.substr(0, host.find('\0'));
  const std::string_view inner = without_brackets(written);
  const std::string text(inner);
  if (text.empty()) return std::nullopt;
  net_address address;
  // Brackets hold IPv6 addresses only; a colon is never part of an IPv4 one.
  if (inner.size() != written.size() || text.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) != 1) return std::nullopt;
    return address;
  }
  in_addr v4 = {};
  if (inet_aton(text.c_str(), &v4) == 0) return std::nullopt;
  return ipv4_address(ntohl(v4.s_addr));
}

std::string host_text(const net_address& address) {
  if (is_ipv4(address)) return address_text(address);
  return "[" + address_text(address) + "]";
}

const std::string& text_or_empty(const std::optional<std::string>& text) {
  static const std::string empty;
  return text ? *text : empty;
}

std::string errno_text(int number) {
  switch (number) {
    case error_is_fifo: return "is a FIFO, not a regular file";
    case error_is_device: return "is a device, not a regular file";
    case error_is_socket: return "is a socket, not a regular file";
    case error_changed_while_read: return "changed while it was read";
    case error_reader_ended: return "the process reading it ended before it was read";
    default: break;
  }
  // strerror's "Unknown error N" means the system has no message for it.
  char buffer[256];
  const char* text = strerror_r(number, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0' || strncmp(text, "Unknown error", 13) == 0)
    return "(errno = " + std::to_string(number) + ")";
  return text;
}

long send_with_descriptor(int socket, const void* bytes, std::size_t length, int fd) {
  iovec data = {.iov_base = const_cast<void*>(bytes), .iov_len = length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  ssize_t n;
  do {
    n = sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

long receive_with_descriptor(int socket, void* bytes, std::size_t length, int* fd,
                             bool* truncated) {
  iovec data = {.iov_base = bytes, .iov_len = length};
  // Room for a few: a sender attaching more than one gets them all closed.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  *fd = -1;
  *truncated = n > 0 && (message.msg_flags & MSG_TRUNC) != 0;
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int attached;
      std::memcpy(&attached, CMSG_DATA(c) + i * sizeof(int), sizeof attached);
      if (*fd < 0)
        *fd = attached;
      else
        close(attached);
    }
  }
  return n;
}

void log_errno(FILE* stream, const char* prefix) {
  // Taken before anything else, since building the string or writing could change errno.
  const int err = errno;
  std::string line;
  if (prefix != nullptr && *prefix != '\0') {
    line = prefix;
    line += ": ";
  }
  // The log's own stream goes through the log path, which respects held lines and time stamps;
  // other streams get the plain line.
  if (stream == log_stream) return log_error_text(line, err);
  line += errno_text(err);
  line += '\n';
  fwrite(line.data(), 1, line.size(), stream);
  errno = err;
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  // release leaves other at -1, so one object alone closes the descriptor; reset closes the one
  // held before.
  if (this != &other) reset(other.release());
  return *this;
}

unique_fd::~unique_fd() { reset(); }

int unique_fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void unique_fd::reset(int fd) {
  if (fd_ >= 0) {
    // close may set errno, and a descriptor is often dropped while an earlier error is still to be
    // reported.
    const int saved = errno;
    sock_close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int not_regular_error(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return 0;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  if (S_ISFIFO(status.st_mode)) return error_is_fifo;
  if (S_ISSOCK(status.st_mode)) return error_is_socket;
  return error_is_device;  // character and block devices
}

int open_regular_file(const char* path, int flags, struct stat* status) {
  if (stat(path, status) != 0) return -1;
  if (const int err = not_regular_error(*status)) {
    errno = err;
    return -1;
  }
  const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  const int err = fstat(fd, status) != 0 ? errno : not_regular_error(*status);
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

FILE* stream_of(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, mode);
  if (file == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return file;
}

int open_output_file(const char* path) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  // ENXIO: a FIFO without a reader (or a socket, which this open refuses too).
  if (fd >= 0 || errno != ENXIO) return fd;
  return open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

namespace {

// How records reach the standard output when it is the log: the program was
// given it, and its file description is shared with whoever started the
// program, so its flags stay as they are. A pipe or FIFO is written through
// a description of the proxy's own that does not block (opened again through
// /proc), a socket (a service manager's journal) with sends that do not
// block; a terminal or a file as it is.
struct given_output {
  bool known = false;
  int fd = -1;          // where to write
  bool socket = false;  // send without blocking instead of write
};
given_output standard_output;

const given_output& output_for_standard_output() {
  if (standard_output.known) return standard_output;
  standard_output.known = true;
  standard_output.fd = STDOUT_FILENO;
  struct stat status;
  if (fstat(STDOUT_FILENO, &status) != 0) return standard_output;
  if (S_ISSOCK(status.st_mode)) {
    standard_output.socket = true;
  } else if (S_ISFIFO(status.st_mode)) {
    const int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) standard_output.fd = own;
  }
  return standard_output;
}

}  // namespace

bool write_record_to(FILE* stream, std::string_view bytes, std::uint64_t* dropped) {
  int fd = fileno(stream);
  if (fd < 0) return fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  bool socket = false;
  if (fd == STDOUT_FILENO) {
    const given_output& given = output_for_standard_output();
    fd = given.fd;
    socket = given.socket;
  }
  timespec start = {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int wait_ms = *dropped > 0 ? 0 : output_wait_ms;
  while (!bytes.empty()) {
    const ssize_t n = socket ? send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                             : write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // EPIPE, ENOSPC...
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= wait_ms) break;
    pollfd ready = {.fd = fd, .events = POLLOUT, .revents = 0};
    poll(&ready, 1, static_cast<int>(wait_ms - spent));
  }
  if (bytes.empty()) return true;
  ++*dropped;
  return false;
}

// regfree releases what regcomp allocated inside the regex_t, delete the object itself, so it must
// come from new and have been compiled.
void regex_free::operator()(regex_t* re) const {
  regfree(re);
  delete re;
}

namespace {
long plain_read(int fd, void*, char* buffer, std::size_t length) { return read(fd, buffer, length); }
long plain_write(int fd, void*, const char* bytes, std::size_t length) {
  return write(fd, bytes, length);
}
int plain_shutdown(int fd, void*) { return shutdown(fd, SHUT_WR); }
std::size_t plain_pending(int, void*) { return 0; }
short plain_events(int, void*, short wanted) { return wanted; }
}  // namespace

const stream_ops plain_socket_ops = {.name = "plain",
                                     .read = plain_read,
                                     .write = plain_write,
                                     .shutdown_write = plain_shutdown,
                                     .pending = plain_pending,
                                     .events = plain_events};

void clear_request_state(conn_state& conn) {
  conn.cookie_send_ok = 0;
  conn.cookie_accept_ok = 0;
  conn.referrer_line.reset();
  conn.trusted_site_line.reset();
  conn.request = request_info{};
  text_list_clear(conn.header_list);
  text_list_clear(conn.cookie_values);
  conn.forwarded_for_line.reset();
  conn.connection_options.clear();
  conn.keep_browser = 0;
  conn.upgrade_requested = 0;
  conn.upgrade_accepted = 0;
  conn.response_keeps = 0;
  conn.access = access_record{};
}

byte_stream browser_stream(const conn_state& conn) {
  return {.fd = conn.client_fd, .ops = conn.browser_ops, .session = conn.browser_session};
}
byte_stream server_stream(const conn_state& conn) {
  return {.fd = conn.server_fd, .ops = conn.server_ops, .session = conn.server_session};
}

rule_versions versions_of(const conn_state& conn) {
  return {.acl_rules = conn.acl_rules,
          .block_rules = conn.block_rules,
          .block_lists = conn.block_lists,
          .cookie_rules = conn.cookie_rules,
          .trust_rules = conn.trust_rules,
          .forward_rules = conn.forward_rules,
          .inspect_rules = conn.inspect_rules};
}

void give_versions(conn_state& conn, const rule_versions& versions) {
  conn.acl_rules = versions.acl_rules;
  conn.block_rules = versions.block_rules;
  conn.block_lists = versions.block_lists;
  conn.cookie_rules = versions.cookie_rules;
  conn.trust_rules = versions.trust_rules;
  conn.forward_rules = versions.forward_rules;
  conn.inspect_rules = versions.inspect_rules;
}

bool same_versions(const rule_versions& a, const rule_versions& b) {
  return a.acl_rules == b.acl_rules && a.block_rules == b.block_rules &&
         a.block_lists == b.block_lists &&
         a.cookie_rules == b.cookie_rules && a.trust_rules == b.trust_rules &&
         a.forward_rules == b.forward_rules && a.inspect_rules == b.inspect_rules;
}

}  // namespace mordane
