// core/records.cc: text lists, the gateway table, the process-wide state and the
// socket and error helpers.
#include "core/records.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace mordane {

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
const gateway_proto& default_gateway = gateway_table[0];

std::list<std::unique_ptr<conn_state>> conn_list;
proxy_settings settings;
std::string program_label = "mordane";
FILE* log_stream = stdout;
FILE* jar_stream = nullptr;

namespace {

// The line being held, when there is one.
std::optional<std::string> held_line;

// One write of the whole record: log_stream is unbuffered, so stdio hands the
// block to the system in one call.
void write_record(std::string_view record) {
  if (!record.empty()) fwrite(record.data(), 1, record.size(), log_stream);
}

// The record as written: under log-time the time goes before the text and,
// unless it is a raw copy, before every line that follows a line feed in it.
void emit(std::string_view text, bool raw) {
  if (text.empty()) return;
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

std::string log_time_text() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local = {};
  localtime_r(&now.tv_sec, &local);
  char text[64];
  const std::size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(text + length, sizeof text - length, ".%03ld ", now.tv_nsec / 1000000);
  return text;
}

void log_text(std::string_view text) { emit(text, false); }

void log_raw(std::string_view bytes) { emit(bytes, true); }

void log_printf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(length) < sizeof small) {
    va_end(again);
    log_text(std::string_view(small, static_cast<std::size_t>(length)));
    return;
  }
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
  if (held_line) log_complete("");
  held_line = std::string(text);
}

void log_complete(std::string_view text) {
  if (!held_line) {
    log_text(text);
    return;
  }
  std::string line = std::move(*held_line);
  held_line.reset();
  line += text;
  log_text(line);
}

int sock_write(int fd, const char* bytes, int length) {
  if (length <= 0) return 0;
  if (settings.debug_flags & debug_raw)
    log_raw(std::string_view(bytes, static_cast<std::size_t>(length)));
  return static_cast<int>(write(fd, bytes, static_cast<std::size_t>(length)));
}

int sock_read(int fd, char* buffer, int length) {
  if (length <= 0) return 0;
  return static_cast<int>(read(fd, buffer, static_cast<std::size_t>(length)));
}

void sock_close(int fd) { close(fd); }

std::string errno_text(int number) {
  // strerror's "Unknown error N" means the system has no message for it.
  char buffer[256];
  const char* text = strerror_r(number, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0' || strncmp(text, "Unknown error", 13) == 0)
    return "(errno = " + std::to_string(number) + ")";
  return text;
}

void log_errno(FILE* stream, const char* prefix) {
  const int err = errno;
  std::string line;
  if (prefix != nullptr && *prefix != '\0') {
    line = prefix;
    line += ": ";
  }
  if (stream == log_stream) return log_error_text(line, err);
  line += errno_text(err);
  line += '\n';
  fwrite(line.data(), 1, line.size(), stream);
  errno = err;
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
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
    const int saved = errno;
    sock_close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

void regex_free::operator()(regex_t* re) const {
  regfree(re);
  delete re;
}

rule_versions versions_of(const conn_state& conn) {
  return {.acl_rules = conn.acl_rules,
          .block_rules = conn.block_rules,
          .block_lists = conn.block_lists,
          .cookie_rules = conn.cookie_rules,
          .trust_rules = conn.trust_rules,
          .forward_rules = conn.forward_rules};
}

void give_versions(conn_state& conn, const rule_versions& versions) {
  conn.acl_rules = versions.acl_rules;
  conn.block_rules = versions.block_rules;
  conn.block_lists = versions.block_lists;
  conn.cookie_rules = versions.cookie_rules;
  conn.trust_rules = versions.trust_rules;
  conn.forward_rules = versions.forward_rules;
}

bool same_versions(const rule_versions& a, const rule_versions& b) {
  return a.acl_rules == b.acl_rules && a.block_rules == b.block_rules &&
         a.block_lists == b.block_lists &&
         a.cookie_rules == b.cookie_rules && a.trust_rules == b.trust_rules &&
         a.forward_rules == b.forward_rules;
}

}  // namespace mordane
