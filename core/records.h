// core/records.h: the records every module passes around (the connection record,
// the request line, the input buffer, text lists, gateways, settings) and the
// small socket and error-reporting helpers the whole proxy uses.
#pragma once
#include <regex.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace mordane {

struct rule_file;  // rules/store.h
struct conn_state;
struct request_info;

// ---------------------------------------------------------------------------
// Build variant: what tells mordane-gif from mordane. main.cc picks one and
// start-up installs it; library code reads active_variant and has no #if.
struct build_variant {
  const char* fixed_label;   // log label ("ZQW 2.0"), or nullptr: the invocation name
  const char* version_text;  // "ZQ/2.0.1" or "ZQ/2.0.1-GIF"
  bool image_substitution;   // blocked .gif/.jpg/.jpeg paths get the 1x1 image
  const char* program_name;  // what --version and --help call the program
};
inline constexpr build_variant plain_build = {.fixed_label = nullptr,
                                              .version_text = "ZQ/2.0.1",
                                              .image_substitution = false,
                                              .program_name = "mordane"};
inline constexpr build_variant gif_build = {.fixed_label = "ZQW 2.0",
                                            .version_text = "ZQ/2.0.1-GIF",
                                            .image_substitution = true,
                                            .program_name = "mordane-gif"};
extern build_variant active_variant;  // plain_build until start-up sets it

// ---------------------------------------------------------------------------
// text_list: header lines, cookie values, wafers, added headers. An element
// without a text (nullopt) was removed by a header handler; join skips it.
struct text_list {
  std::vector<std::optional<std::string>> items;
};
void text_list_append(text_list& list, std::string_view text);  // appends a copy
void text_list_clear(text_list& list);                          // empty afterwards
// Every element that has a text, in order, each followed by CR LF.
std::string text_list_join(const text_list& list);

// ---------------------------------------------------------------------------
// The input buffer. The unread data is data[next_unread, data.size()); a
// std::string always keeps a NUL after its last byte, so the unread data can be
// searched as a C text (a NUL byte in the data hides what follows it).
struct iob {
  std::string data;
  std::size_t next_unread = 0;
};

// The parsed request line. full_line nullopt marks a rejected line; a parsed
// request has every text present (path empty for CONNECT).
struct request_info {
  std::optional<std::string> full_line;  // the whole line, without its line end
  std::optional<std::string> method;     // as received, letter case kept
  std::optional<std::string> host;       // host part of the authority
  int port = 0;                          // 80 when the authority names none
  std::optional<std::string> path;       // from the first "/" after the host
  std::optional<std::string> version;    // for example HTTP/1.0
  std::optional<std::string> authority;  // host or host:port, as written
  int is_tunnel = 0;                     // 1 for CONNECT
};

// ---------------------------------------------------------------------------
// Network addresses. One form holds both families: an IPv4 address is kept as
// its IPv4-mapped IPv6 address (::ffff:a.b.c.d), so an IPv4 address written
// either way is the same address, and one masked comparison serves both.
struct net_address {
  std::array<std::uint8_t, 16> bytes{};  // network byte order
  bool operator==(const net_address&) const = default;
};
// The mapped form of an IPv4 address given in host byte order.
net_address ipv4_address(std::uint32_t host_order);
// True for ::ffff:0:0/96, the addresses that reach an IPv4 host.
bool is_ipv4(const net_address& address);
// The IPv4 address (host byte order) of a mapped address; 0 for any other.
std::uint32_t ipv4_of(const net_address& address);
// Dotted quad for an IPv4 address, else the RFC 5952 text ("2001:db8::1"),
// without brackets.
std::string address_text(const net_address& address);
// A numeric host: a dotted IPv4 address in any form inet_aton reads
// ("127.1", "0x7f000001"), or an IPv6 literal with or without its brackets
// ("[::1]", "::1"; no zone). nullopt for anything else, such as a name.
std::optional<net_address> numeric_address(std::string_view host);
// host with the brackets of an IPv6 literal ("[::1]") taken off; else host.
std::string_view without_brackets(std::string_view host);
// The address as a URL's host writes it: an IPv6 one in brackets ("[::1]").
std::string host_text(const net_address& address);

// ---------------------------------------------------------------------------
// Gateways: how a request reaches its server.
enum class connect_kind { direct, socks4 };  // dial_direct / socks4_connect (net/)

struct gateway_proto {
  const char* proto_name = nullptr;  // as written in the forwardfile; nullptr ends a table
  connect_kind connect_op = connect_kind::direct;
  int socks_version = 0;  // 0 direct, 40 SOCKS4, 41 SOCKS4A
  std::optional<std::string> socks_host;
  int socks_port = 0;
  std::optional<std::string> parent_host;  // nullopt: straight to the origin
  int parent_port = 0;
};
// "direct", ".", "socks", "socks4", "socks4a", then a row with no name.
extern const gateway_proto gateway_table[];
extern const gateway_proto& default_gateway;  // the "direct" row

// ---------------------------------------------------------------------------
// One side's byte stream, as the request loop and the relay use it: a table of
// operations over the side's descriptor and a session of the table's own. A
// plain socket is the descriptor itself; a TLS side (an inspected tunnel)
// plugs in another table, and the loop and the relay run on it unchanged.
// splice, which moves bytes kernel to kernel, is used only where both sides
// are plain_socket_ops.
struct stream_ops {
  const char* name;
  // read(2)'s contract: bytes, 0 at the end of the stream, -1 with errno
  // (EAGAIN or EWOULDBLOCK when nothing is ready on a non-blocking side).
  long (*read)(int fd, void* session, char* buffer, std::size_t length);
  // write(2)'s contract; takes what the side takes now.
  long (*write)(int fd, void* session, const char* bytes, std::size_t length);
  // Ends the sending direction (for TLS its close_notify first).
  int (*shutdown_write)(int fd, void* session);
  // Bytes the stream holds already that a read returns without the
  // descriptor being readable (decrypted records): read before waiting.
  std::size_t (*pending)(int fd, void* session);
  // The poll events on fd that let the operation that would block go on;
  // wanted is POLLIN for a read, POLLOUT for a write (TLS may need the other).
  short (*events)(int fd, void* session, short wanted);
};
extern const stream_ops plain_socket_ops;

// A side as the loop and the relay see it.
struct byte_stream {
  int fd = -1;
  const stream_ops* ops = &plain_socket_ops;
  void* session = nullptr;
  long read(char* buffer, std::size_t length) const { return ops->read(fd, session, buffer, length); }
  long write(const char* bytes, std::size_t length) const {
    return ops->write(fd, session, bytes, length);
  }
  int shutdown_write() const { return ops->shutdown_write(fd, session); }
  std::size_t pending() const { return ops->pending(fd, session); }
  short events(short wanted) const { return ops->events(fd, session, wanted); }
  bool plain() const { return ops == &plain_socket_ops; }
};

// ---------------------------------------------------------------------------
// What the access log says of one request (filters/accesslog writes it): what
// the browser got, filled in by request processing and the relay as the
// request is served.
enum class access_answer {
  none,            // nothing to log (the browser went away before its request)
  passed,          // relayed to the server (or through the tunnel)
  blocked,         // the blocked reply
  untrusted,       // the untrusted reply
  image,           // the 1x1 image in place of a refusal (mordane-gif)
  page,            // a built-in page
  invalid,         // the 400 reply
  no_domain,       // the 404 reply
  connect_failed,  // the 503 reply
  acl_refused,     // the 503 reply: the access list refused the connection
};
struct access_record {
  timespec began = {};         // CLOCK_REALTIME: when the request began
  timespec began_steady = {};  // CLOCK_MONOTONIC: for the time it took
  access_answer answer = access_answer::none;
  int status = 0;           // the status sent to the browser; 0: none
  std::uint64_t bytes = 0;  // bytes sent to the browser, header and body
};

// ---------------------------------------------------------------------------
// The per-connection record. Created by the accept loop, served by serve_one,
// freed by reclaim_stale once busy is 0.
struct conn_state {
  int cookie_send_ok = 0;
  int cookie_accept_ok = 0;
  int client_fd = -1;
  int server_fd = -1;  // -1 until a connect succeeded
  std::string client_addr_text;
  net_address client_addr;
  std::optional<std::string> referrer_line;  // the whole Referer line as received
  // The trustfile line a trusted referrer earned, written once the server is reached.
  std::optional<std::string> trusted_site_line;
  struct request_info request;
  struct iob iob;
  text_list header_list;
  text_list cookie_values;
  std::optional<std::string> forwarded_for_line;
  int busy = 0;
  // When the listener accepted the connection; the request-timeout counts
  // from here, however long the connection waited for a process. The epoch:
  // not known, the time limit counts from the start of the request.
  std::chrono::steady_clock::time_point arrival{};
  // The rule-file versions in force at accept; nullptr when not configured.
  std::shared_ptr<const rule_file> acl_rules;
  std::shared_ptr<const rule_file> block_rules;
  // One per blocklist directive, in the configuration's order.
  std::vector<std::shared_ptr<const rule_file>> block_lists;
  std::shared_ptr<const rule_file> cookie_rules;
  std::shared_ptr<const rule_file> trust_rules;
  std::shared_ptr<const rule_file> forward_rules;
  std::shared_ptr<const rule_file> inspect_rules;
  access_record access;  // of the request being served

  // How the two sides' bytes are read and written (plain sockets unless an
  // inspected tunnel puts TLS on them).
  const stream_ops* browser_ops = &plain_socket_ops;
  void* browser_session = nullptr;
  const stream_ops* server_ops = &plain_socket_ops;
  void* server_session = nullptr;
  // Inside an inspected tunnel: its host (a certificate_host form) and port,
  // which every request on the browser's TLS connection is for.
  std::optional<std::string> inspected_host;
  int inspected_port = 0;

  // Of the request being served; start_next_request clears them all.
  // Lower-case names the Connection (and Proxy-Connection) header of the
  // header being rebuilt lists: those lines are the connection's, not passed.
  std::vector<std::string> connection_options;
  int keep_browser = 0;       // the browser's connection may carry another request
  int upgrade_requested = 0;  // the browser asked to switch protocols (Upgrade)
  int upgrade_accepted = 0;   // ...and the server answered 101
  int response_keeps = 0;     // the response's end is known: the connection stays

  // Of the connection: requests served on it, and what the open server_fd
  // leads to (route, host and port), so that only a request going the same
  // way reuses it.
  int requests_served = 0;
  std::string server_route;
  // The wait for this request saw the kept server connection quiet, and the
  // request's header came without another wait: reusing the connection
  // needs no look of its own (a poll per request saved).
  int server_seen_quiet = 0;
};
// Everything of the request served last goes (the request, cookie flags,
// referrer and forwarded copies, header lists, trusted-site line, connection
// wishes); the connection's sockets, the bytes it buffered and its count stay.
void clear_request_state(conn_state& conn);
byte_stream browser_stream(const conn_state& conn);
byte_stream server_stream(const conn_state& conn);
// The rule-file versions a connection holds from its accept. A worker is
// forked holding one such set and serves only connections that hold the same.
struct rule_versions {
  std::shared_ptr<const rule_file> acl_rules;
  std::shared_ptr<const rule_file> block_rules;
  std::vector<std::shared_ptr<const rule_file>> block_lists;
  std::shared_ptr<const rule_file> cookie_rules;
  std::shared_ptr<const rule_file> trust_rules;
  std::shared_ptr<const rule_file> forward_rules;
  std::shared_ptr<const rule_file> inspect_rules;
};
rule_versions versions_of(const conn_state& conn);
void give_versions(conn_state& conn, const rule_versions& versions);
bool same_versions(const rule_versions& a, const rule_versions& b);  // the same objects

// All records, newest first. Only the listener pushes and reclaims.
extern std::list<std::unique_ptr<conn_state>> conn_list;

// ---------------------------------------------------------------------------
// A browser connection carries at most this many requests.
inline constexpr int requests_per_connection = 1000;
// An idle connection to a server is closed after this many seconds.
inline constexpr int server_idle_seconds = 4;

// Process-wide settings, filled by the configuration file and read-only after.
struct proxy_settings {
  int debug_flags = 0;
  // The two switches of how connections are served; serving() reads them.
  int fork_per_connection = 1;         // 0: "single-threaded"
  int fresh_child_per_connection = 0;  // 1: "fork-per-connection"
  int max_clients = 2048;     // processes serving connections at once
  int request_timeout = 60;   // seconds for the request header; 0: no limit
  int response_timeout = 300;  // seconds to wait for the server's header; 0: no limit
  int idle_timeout = 600;     // seconds a relay may move nothing; 0: no limit
  // "keep-alive 0": one request per connection, both sides told to close.
  int keep_alive = 1;
  int keep_alive_timeout = 15;  // seconds an idle browser connection is kept
  std::optional<std::string> logfile_name;
  std::optional<std::string> blockfile_name;
  text_list blocklist_names;  // one per blocklist directive
  std::optional<std::string> cookiefile_name;
  std::optional<std::string> trustfile_name;
  std::optional<std::string> forwardfile_name;
  std::optional<std::string> aclfile_name;
  // The https sites whose tunnels are opened and filtered, and the folder of
  // the local authority that vouches for them.
  std::optional<std::string> inspectfile_name;
  std::optional<std::string> ca_dir;
  std::optional<std::string> jarfile_name;
  std::optional<std::string> accesslog_name;  // "accesslog": a line per request
  std::optional<std::string> referrer_setting;
  std::optional<std::string> user_agent_setting;
  std::optional<std::string> from_setting;
  int no_default_wafer = 0;
  int forwarded_header_on = 0;
  text_list wafer_texts;
  text_list added_headers;
  text_list trust_info_links;
  // Loopback by default: listening on every interface would make the proxy an
  // open relay. A listen-address of ":port" clears it (all interfaces).
  std::optional<std::string> listen_host = std::string("127.0.0.1");
  int listen_port = 8000;
  int log_time = 0;  // "log-time": every log line begins with the local time
};
extern proxy_settings settings;

// How connections are served: by the listener itself ("single-threaded",
// which wins over "fork-per-connection"), by a fresh child that ends with
// its connection ("fork-per-connection"), or by workers that live across
// connections (neither).
enum class serving_model { in_listener, fresh_child, workers };
inline serving_model serving() {
  if (settings.fork_per_connection == 0) return serving_model::in_listener;
  return settings.fresh_child_per_connection != 0 ? serving_model::fresh_child
                                                  : serving_model::workers;
}

// What a directive's apply says of a value it cannot take (the setting is
// kept): "needs a whole number from 1 to 4096, not 'x'"; nullopt when it took
// it. The reader reports it with the directive, the line number and the line.
using directive_error = std::optional<std::string>;

// One configuration directive: its name (matched after lower-casing, in the
// order of the table), what it does to the settings, and for the manual page
// its meaning and the value in force.
struct directive_row {
  const char* name;  // nullptr ends the table
  directive_error (*apply)(std::string_view value);
  const char* meaning = nullptr;
  std::string (*shown)() = nullptr;  // nullptr: the directive has no value to show
};
// The configuration reader's table, for the pages that describe the
// directives: a table of no rows until start-up names it.
extern const directive_row* configuration_directives;

// Asked before every outgoing connection opens: true when conn may connect
// to server, the address and port about to be connected to. Start-up points
// it at the access list; while it is unset every connection is permitted.
using connect_guard_fn = bool (*)(const conn_state& conn, const sockaddr& server);
extern connect_guard_fn connect_guard;

// The debug bits of settings.debug_flags.
enum debug_bit : int {
  debug_request = 1,   // one GPC line per request
  debug_connect = 2,   // connection events, SOCKS negotiation
  debug_scan = 8,      // header scanning
  debug_raw = 16,      // copies of socket writes and composed pages
};

extern std::string program_label;  // prefix of every log line
extern FILE* log_stream;           // stdout or the logfile; unbuffered
extern FILE* jar_stream;           // the jarfile, or nullptr
extern FILE* access_stream;        // the accesslog, or nullptr; unbuffered

// Log records. Each reaches log_stream with one write, so the lines of the
// processes that share the log never split each other; with log-time every
// line of a record begins with the local time. While a line is held, whatever
// the process logs joins it instead, and the whole line is written when it is
// completed.
// A message of one or more lines (text may hold NUL bytes).
void log_text(std::string_view text);
// printf-style log_text.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The one line about a failed operation: message, the text of the error
// number err and a line feed ("%s%s\n"). errno is err afterwards, whatever
// writing the line did to it.
void log_error_text(std::string_view message, int err);
// A copy of bytes written to a socket or of a composed page (debug bit 16):
// the bytes unchanged, with one time before them under log-time.
void log_raw(std::string_view bytes);
// Starts a held line with text (a line held already is written first).
void log_hold(std::string_view text);
// Ends the held line with text and writes it; without one, logs text.
void log_complete(std::string_view text);
// The prefix of every log line under log-time: "2026-12-24 14:10:59.913 ",
// the local time to the millisecond.
std::string log_time_text();
// The local time of at in that form, without the blank: "2026-12-24 14:10:59.913".
std::string local_time_text(const timespec& at);

// ---------------------------------------------------------------------------
// Files the configuration names.
// The proxy reads its configuration and rule files, and appends to its
// trustfile, only when they are regular files: a FIFO, a device or a socket
// could make an open or a read wait for ever, or never end.

// Error numbers of the proxy's own, beyond every system error number, for a
// name that is not a regular file; errno_text names them.
inline constexpr int error_is_fifo = 100001;    // "is a FIFO, not a regular file"
inline constexpr int error_is_device = 100002;  // "is a device, not a regular file"
inline constexpr int error_is_socket = 100003;  // "is a socket, not a regular file"
// A file written to while it was read: "changed while it was read".
inline constexpr int error_changed_while_read = 100004;
// A process reading a file ended without a word on it: "the process reading
// it ended before it was read".
inline constexpr int error_reader_ended = 100005;
// 0 when status is that of a regular file, else the error number that says
// what it is: EISDIR, or one of the three above.
int not_regular_error(const struct stat& status);
// Opens path with flags (O_RDONLY, or O_WRONLY | O_APPEND) and O_NONBLOCK and
// O_CLOEXEC, only when it is a regular file, checked before the open (nothing
// else is opened at all) and on the descriptor after it (nothing swapped in
// between); *status is the descriptor's. -1 with errno set otherwise.
int open_regular_file(const char* path, int flags, struct stat* status);

// The descriptor fd as a stream opened with mode ("r", "a"), or nullptr with
// errno set: fd was -1, or fdopen failed (fd is closed then).
FILE* stream_of(int fd, const char* mode);

// Opens the logfile or jarfile for appending, creating it (mode 0666 less the
// umask), whatever it is: the descriptor never blocks, and a FIFO that no
// reader holds yet opens all the same (for reading and writing, so that what
// is written waits in it for the reader). -1 with errno set. Only calls that
// are safe in a signal handler.
int open_output_file(const char* path);

// Writes bytes to stream as one record. A stream whose descriptor does not
// take them (a FIFO whose reader has stopped) gets at most output_wait_ms to
// take them; then the record is dropped and counted in *dropped, and while
// records are being dropped the next ones get no wait at all. A stream without
// a descriptor (a memory stream) is written with fwrite. true when the whole
// record was written.
inline constexpr int output_wait_ms = 100;
bool write_record_to(FILE* stream, std::string_view bytes, std::uint64_t* dropped);

// ---------------------------------------------------------------------------
// Socket helpers.
// One write call; 0 for length <= 0. With debug bit 16 the bytes are first
// copied to log_stream. Returns the count written or -1; no retry.
int sock_write(int fd, const char* bytes, int length);
inline int sock_write(int fd, std::string_view bytes) {
  return sock_write(fd, bytes.data(), static_cast<int>(bytes.size()));
}
// One read call of at most length bytes; 0 for length <= 0.
int sock_read(int fd, char* buffer, int length);
void sock_close(int fd);
// Puts fd in non-blocking mode; false when fcntl failed (errno tells why).
bool sock_nonblocking(int fd);
// Sends length bytes as one message on socket with descriptor fd attached
// (SCM_RIGHTS), again after EINTR, never raising SIGPIPE. The count sent, or
// -1 with errno.
long send_with_descriptor(int socket, const void* bytes, std::size_t length, int fd);
// Receives one message of at most length bytes on socket, again after EINTR.
// *fd is the first descriptor attached (close-on-exec), or -1; any other
// attached descriptor is closed. *truncated tells whether the message was
// longer than length. The count received, 0 at end, or -1 with errno.
long receive_with_descriptor(int socket, void* bytes, std::size_t length, int* fd,
                             bool* truncated);

// The text, or "" when there is none.
const std::string& text_or_empty(const std::optional<std::string>& text);

// The system's message for an error number, or "(errno = %d)".
std::string errno_text(int number);
// "%s: %s\n" (prefix, errno_text(errno)), or "%s\n" with an empty/null prefix.
void log_errno(FILE* stream, const char* prefix);

// Owns one descriptor, closed (sock_close) on leaving scope with errno kept, so
// `return -1` after a failed connect still reports the connect's error. Move-only.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept;  // closes the old fd
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd();
  int get() const { return fd_; }  // -1 when empty
  int release();                   // hands the fd on without closing it
  void reset(int fd = -1);         // closes the current fd first
 private:
  int fd_ = -1;
};

// A regex_t lives behind a pointer, never copied; a failed compile is never regfree'd.
struct regex_free {
  void operator()(regex_t* re) const;  // regfree + delete
};
using compiled_regex = std::unique_ptr<regex_t, regex_free>;

}  // namespace mordane
