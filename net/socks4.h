// net/socks4.h: the SOCKS4 and SOCKS4A client.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace mordane {

// The CONNECT request: version 4, command 1, port, address (0.0.0.1 for
// SOCKS4A, version 41), "anonymous" and a NUL, then for SOCKS4A the host and a
// NUL. nullopt (errno EINVAL) when a SOCKS4A packet would exceed 5120 bytes.
std::optional<std::string> socks4_packet(int socks_version, std::uint32_t address,
                                         int port, std::string_view host);
// A socket connected through the gateway's SOCKS server to the destination, or
// -1 with errno: EINVAL (unknown host, status 91, bad gateway), EACCES (92, 93),
// ENOENT (other status), or the connect's own error.
int socks4_connect(const gateway_proto& gateway, request_info& req, conn_state& conn);

}  // namespace mordane
