// net/socks4.cc: the SOCKS4 and SOCKS4A client: one CONNECT request to the
// gateway's SOCKS server, one 8-byte reply.
#include "net/socks4.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "net/bind.h"
#include "net/conn.h"

namespace mordane {

namespace {

constexpr std::size_t socks_buffer_size = 5120;
constexpr std::size_t socks_reply_size = 8;
constexpr char socks_user_id[] = "anonymous";

// What a refusal status means: the text for the log and the error number that
// picks the browser's page (EINVAL: "Non-existent domain").
struct socks_status {
  int status;  // -1 ends the table: any other status
  const char* text;
  int error_number;
};
const socks_status socks_refusals[] = {
    {.status = 91, .text = "SOCKS request rejected or failed", .error_number = EINVAL},
    {.status = 92,
     .text = "SOCKS request rejected because SOCKS server cannot connect to identd on the client",
     .error_number = EACCES},
    {.status = 93,
     .text = "SOCKS request rejected because the client program and identd report different user-ids",
     .error_number = EACCES},
    {.status = -1, .text = nullptr, .error_number = ENOENT},  // text: unknown_status_text
};
// The reason for a status the table does not know, filled in with the status.
std::string unknown_status_text(int status) {
  char text[64];
  snprintf(text, sizeof text, "SOCKS request rejected for reason code %d\n", status);
  return text;
}

bool debug_connect_on() { return (settings.debug_flags & debug_connect) != 0; }

// The negotiation messages continue the "connect to ... " line, so they carry
// no label. The error number survives the logging.
void log_negotiation(const char* text) {
  if (!debug_connect_on()) return;
  const int saved = errno;
  log_text(text);
  errno = saved;
}

// Reads the reply until its 8 bytes have come, within the connect wait. The
// count read: 8, fewer when the server closed first (errno ECONNRESET when
// nothing came, else EPROTO) or did not answer in time (ETIMEDOUT); -1 when
// a read failed.
int read_reply(int fd, char* reply) {
  const auto deadline = std::chrono::steady_clock::now() + connect_wait;
  int count = 0;
  while (count < static_cast<int>(socks_reply_size)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable = {.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return count;
    }
    // At most the reply itself: bytes the destination sends right behind it
    // stay in the socket for the relay.
    const int n = sock_read(fd, reply + count, static_cast<int>(socks_reply_size) - count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = count == 0 ? ECONNRESET : EPROTO;
      return count;
    }
    count += n;
  }
  return count;
}

// A gateway that names its SOCKS server: a host and a port above 0. Each
// missing one is logged (debug bit 2).
bool gateway_usable(const gateway_proto& gateway) {
  bool usable = true;
  if (!gateway.socks_host || gateway.socks_host->empty()) {
    log_negotiation(" socks4_connect: NULL gateway host specified\n");
    usable = false;
  }
  if (gateway.socks_port <= 0) {
    log_negotiation(" socks4_connect: invalid gateway port specified\n");
    usable = false;
  }
  return usable;
}

// Sends packet over fd and reads the server's reply: 0 when it granted the
// request, else -1 with errno set (the refusal's error number, EIO for a
// short write).
int negotiate(int fd, const std::string& packet) {
  const int written = sock_write(fd, packet);
  if (written != static_cast<int>(packet.size())) {
    if (written >= 0) errno = EIO;
    log_negotiation("SOCKS4 negotiation write failed...");
    return -1;
  }

  char reply[socks_reply_size];
  if (read_reply(fd, reply) != static_cast<int>(socks_reply_size)) {
    log_negotiation("SOCKS4 negotiation read failed...");
    return -1;
  }

  const int status = static_cast<unsigned char>(reply[1]);
  if (status == 90) return 0;
  const socks_status* row = socks_refusals;
  while (row->status != -1 && row->status != status) ++row;
  if (debug_connect_on()) {
    const std::string text = row->text ? std::string(row->text) : unknown_status_text(status);
    log_printf(" socks4_connect: %s ...", text.c_str());
  }
  errno = row->error_number;
  return -1;
}

}  // namespace

std::optional<std::string> socks4_packet(int socks_version, std::uint32_t address,
                                         int port, std::string_view host) {
  if (socks_version == 41) address = 1;  // 0.0.0.1: the server resolves the name
  std::string packet;
  packet += '\x04';  // version
  packet += '\x01';  // CONNECT
  packet += static_cast<char>((port >> 8) & 0xff);
  packet += static_cast<char>(port & 0xff);
  for (int shift = 24; shift >= 0; shift -= 8) packet += static_cast<char>((address >> shift) & 0xff);
  packet.append(socks_user_id, sizeof socks_user_id);  // with its NUL
  if (socks_version == 41) {
    // The name goes out as a C text: it ends at its first NUL.
    host = host.substr(0, host.find('\0'));
    if (packet.size() + host.size() + 1 > socks_buffer_size) {
      errno = EINVAL;
      return std::nullopt;
    }
    packet += host;
    packet += '\0';
  }
  return packet;
}

int socks4_connect(const gateway_proto& gateway, request_info& req, conn_state& conn) {
  if (!gateway_usable(gateway)) {
    errno = EINVAL;
    return -1;
  }

  // Behind the SOCKS server a parent proxy may stand; it then gets the request.
  const std::optional<std::string>& dest_host = gateway.parent_host ? gateway.parent_host : req.host;
  const int dest_port = gateway.parent_host ? gateway.parent_port : req.port;
  // A missing destination has no address to ask for (an empty one would go
  // out as 0.0.0.0 or as an empty name).
  if (!dest_host || dest_host->empty()) {
    errno = EINVAL;
    return -1;
  }

  std::uint32_t address = 0;  // host byte order
  switch (gateway.socks_version) {
    case 40: {
      const std::vector<net_address> found = lookup_addresses(dest_host->c_str());
      if (found.empty()) return -1;
      const auto ipv4 = std::find_if(found.begin(), found.end(), is_ipv4);
      if (ipv4 == found.end()) {
        // The request has room for an IPv4 address only.
        log_negotiation(" socks4_connect: the destination has no IPv4 address, which SOCKS4 "
                        "needs; a socks4a route passes the name instead ...");
        errno = EAFNOSUPPORT;
        return -1;
      }
      address = ipv4_of(*ipv4);
      break;
    }
    case 41:
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  const std::optional<std::string> packet =
      socks4_packet(gateway.socks_version, address, dest_port, without_brackets(*dest_host));
  if (!packet) return -1;

  unique_fd fd(open_server_socket(gateway.socks_host->c_str(), gateway.socks_port, conn));
  if (fd.get() < 0 || negotiate(fd.get(), *packet) != 0) return -1;
  return fd.release();
}

}  // namespace mordane
