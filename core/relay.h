// core/relay.h: the relay between the browser and the server once the request
// has gone out: bytes both ways at once, the server's response header rebuilt
// on the way back, and the end of the exchange told from the framing of both
// bodies, so that the browser's connection can carry its next request.
//
// Both sides are byte_streams (core/records.h): every read, write and
// shutdown goes through the side's stream_ops, and the wait asks each side
// which poll events let it go on and reads first what it holds already. So
// the relay runs unchanged on a TLS side (an inspected tunnel's connections
// to the browser and to the origin); splice is used only between two plain
// sockets.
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
  // The request was a HEAD: its response has no body.
  bool head_request = false;
  // The response is followed to the end its header declares (where it can be
  // told); otherwise the server's close ends it, as with keep-alive 0.
  bool frame_response = false;
  // The browser's connection may carry another request: its bytes behind
  // the request body are its next request, left unread or handed back in
  // conn.iob. Otherwise they are read and dropped.
  bool keep_next_request = false;
};

// How the exchange ended.
struct relay_outcome {
  // The browser may still be sending (its request body is not complete and
  // its end of stream has not come).
  bool browser_sending = false;
  // The response ended where its header said, all of it reached the browser,
  // the request body was complete and nothing failed: the browser's
  // connection may carry its next request.
  bool response_ended = false;
  // ...and the server's connection may carry it too: the server asked to
  // keep it, did not close, and sent nothing behind its response.
  bool server_reusable = false;
  // The server closed or failed before any byte of a response came: on a
  // reused connection the server had given it up, and the request may go again.
  bool nothing_received = false;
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
//   the exchange ends once the response has ended (by its framing, or by the
//   server's close) and the body is complete; a 101 answer makes a tunnel of
//   the exchange, the browser's bytes behind its request going first;
// - when it returns nothing more is sent; the caller closes the sockets or
//   serves the connection's next request on them.
// Both sockets must be in non-blocking mode (sock_nonblocking): the relay
// writes only what a side takes and keeps reading the other meanwhile, since a
// blocking write could wait on a peer that is itself waiting for the proxy to
// read. The request loop keeps them so for the whole connection.
relay_outcome relay(conn_state& conn, const relay_setup& setup);

}  // namespace mordane
