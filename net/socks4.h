// net/socks4.h: the SOCKS4 and SOCKS4A client.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace mordane {

// The CONNECT request: version 4, command 1, port, address (host byte order;
// 0.0.0.1 for SOCKS4A, version 41), "anonymous" and a NUL, then for SOCKS4A the
// host (up to a NUL it may hold) and a NUL. nullopt (errno EINVAL) when a
// SOCKS4A packet would exceed 5120 bytes.
std::optional<std::string> socks4_packet(int socks_version, std::uint32_t address,
                                         int port, std::string_view host);
// A socket connected through the gateway's SOCKS server to the destination, or
// -1 with errno: EINVAL (unknown or missing host, status 91, bad gateway),
// EAFNOSUPPORT (SOCKS4 to a destination without an IPv4 address),
// EACCES (92, 93), ENOENT (other status), ECONNRESET or EPROTO (the server
// closed before 8 reply bytes came), ETIMEDOUT (no reply within the connect
// wait), or the connect's own error. The 8 reply bytes are consumed; what
// follows them stays in the socket.
int socks4_connect(const gateway_proto& gateway, request_info& req, conn_state& conn);

}  // namespace mordane
