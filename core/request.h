// core/request.h: serving one browser connection: one request after the
// other, each from its request line to the end of its relay.
//
// The loop (relay_request) and everything it calls read and write the two
// sides only through their byte_streams (conn.browser_ops and
// conn.server_ops, core/records.h): the request header is read, the proxy's
// replies are sent and the relay runs through those tables. An inspected
// https tunnel runs the same loop on its TLS connections by setting the two
// tables (and sessions) before calling relay_request; nothing in the loop
// knows which kind of stream it has.
#pragma once
#include "core/records.h"

namespace mordane {

// relay_request, then end_connection.
void serve_one(conn_state& conn);
// The whole exchange: read and parse the request, filter, connect, relay;
// then, while the browser's connection may carry another request and the
// response ended where its header said, wait for the next request and serve
// it the same way, with nothing of the one before but the bytes the browser
// sent behind it and the server connection, which a request going the same
// way reuses. Ends after keep-alive-timeout idle seconds, after
// requests_per_connection requests, after any reply of the proxy's own, or
// when idle_hooks asks for the process.
void relay_request(conn_state& conn);
// The end of serving a connection: closes client_fd (and server_fd when not
// negative) and clears busy.
void end_connection(conn_state& conn);
// With debug bit 2, the line telling that a connection is closed because its
// request header was not complete within request-timeout of its arrival.
void log_request_late();

// What the process serving a connection does while the connection waits,
// idle, for its browser's next request: it can tell the listener that it is
// parked there, and gives the idle connection up when reclaim_fd becomes
// readable (a new browser needs the process). Set by the process model
// (core/workers); nothing is called when a member is unset.
struct idle_wait_hooks {
  void (*parked)() = nullptr;    // waiting idle from now on
  void (*unparked)() = nullptr;  // the wait is over (a request came, or the connection ends)
  int reclaim_fd = -1;
};
extern idle_wait_hooks idle_hooks;

}  // namespace mordane
