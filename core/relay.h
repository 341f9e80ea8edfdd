// core/relay.h: the relay between the browser and the server once the request
// has gone out: bytes both ways at once, the server's response header rebuilt
// once on the way back.
#pragma once
#include "core/records.h"
#include "http/body.h"

namespace mordane {

// What the relay is given besides the connection record (whose client_fd,
// server_fd, request, iob, header list and cookie flags it uses).
struct relay_setup {
  // Bytes pass unchanged from the start (a tunnel, or a parent proxy's answer
  // to a CONNECT); otherwise the server's response header is collected and
  // rebuilt through the server header handlers first.
  bool pass_through = false;
  // What of the browser's bytes goes to the server (what conn.iob still
  // holds first): for a tunnel everything, else exactly the body its header
  // declares; the browser's bytes past it are read and dropped.
  body_framing upload = {.kind = body_kind::until_close};
};

// Relays until either side closes or fails. What it promises:
// - both directions move at once: a side that does not take bytes now never
//   stops the other direction, and a direction reads again only once what it
//   read before has been written, so at most one block waits per direction;
// - bytes arrive unchanged and in order (spliced kernel to kernel where the
//   sockets allow it, else through a buffer); only the server's response
//   header is rebuilt, once, and the body bytes that came with it follow it;
// - a failure is logged in the words of the operation that failed (read from
//   or write to the server, write to the browser, the readiness wait; a
//   reset that shows on the read side while the write waits is the write's);
//   a server that fails on reading gets the browser the 503 page only while
//   nothing of the response has gone to it, and never in a tunnel;
// - a chunked request body that breaks its framing ends the exchange where
//   the fault begins: the server's side is shut, and the browser gets the
//   400 reply, again only while nothing of the response has gone to it;
// - an end of stream from one side is passed on (the other side's write
//   direction is shut down) once all before it is written, and the other
//   direction keeps flowing until it ends too; for a request (not a tunnel)
//   the exchange ends once the response has ended and the body is complete;
// - when it returns, the sockets are in blocking mode again and nothing more
//   is sent; the caller closes them.
// Returns true when the browser may still be sending (its request body is
// not complete or broke its framing, and its end of stream has not come).
bool relay(conn_state& conn, const relay_setup& setup);

}  // namespace mordane
