// core/records.cc: text lists, the gateway table, the process-wide state and the
// socket and error helpers.
#include "core/records.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace mordane {

build_variant active_variant = plain_build;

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

void log_text(std::string_view text) {
  if (!text.empty()) fwrite(text.data(), 1, text.size(), log_stream);
}

void log_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(log_stream, format, args);
  va_end(args);
}

int sock_write(int fd, const char* bytes, int length) {
  if (length <= 0) return 0;
  if (settings.debug_flags & debug_raw) fwrite(bytes, static_cast<std::size_t>(length), 1, log_stream);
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
  const std::string text = errno_text(errno);
  if (prefix != nullptr && *prefix != '\0')
    fprintf(stream, "%s: %s\n", prefix, text.c_str());
  else
    fprintf(stream, "%s\n", text.c_str());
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

}  // namespace mordane
