// net/conn.h: outgoing connections with the connect guard's check and a
// bounded connect wait, and the connect operations of the gateway rows.
#pragma once
#include <chrono>

#include "core/records.h"

namespace mordane {

// How long an outgoing connection may take to open (and a SOCKS server to
// answer its request).
inline constexpr std::chrono::milliseconds connect_wait{30'000};

// A connected socket to host:port, or -1 with errno: EINVAL unknown, missing or
// empty host, EPERM refused by the connect guard (the access list), EINPROGRESS no answer within
// 30 seconds, else the connect's own error (ECONNREFUSED and so on).
int open_server_socket(const char* host, int port, conn_state& conn);
// The parent proxy when the gateway names one, else the request's host and port.
int dial_direct(const gateway_proto& gateway, request_info& req, conn_state& conn);
// Runs the gateway's connect operation: dial_direct or socks4_connect.
int gateway_connect(const gateway_proto& gateway, request_info& req, conn_state& conn);

}  // namespace mordane
