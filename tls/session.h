// tls/session.h: the two TLS sides of an inspected tunnel, each over a
// connected socket that stays its caller's: toward the browser a server that
// presents a leaf of the local authority, toward the origin a client that
// verifies the origin's chain and name. Both are read and written through a
// table of byte-stream operations, the same the per-request loop uses for a
// plain socket.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tls/authority.h"

namespace mordane {

// A byte stream as the per-request loop and the relay read and write it:
// operations over the side's descriptor and a session of the table's own
// (a tls_session for tls_stream_ops; the descriptor is the session's).
struct byte_stream_ops {
  const char* name;
  // read(2)'s contract: bytes, 0 at the end of the stream, -1 with errno
  // (EAGAIN when nothing is ready on a non-blocking side; EPROTO when the
  // TLS connection failed, session_problem saying why).
  long (*read)(int fd, void* session, char* buffer, std::size_t length);
  // write(2)'s contract; all of the bytes on a blocking side.
  long (*write)(int fd, void* session, const char* bytes, std::size_t length);
  // Ends the sending direction (a TLS close_notify); 0, or -1 with errno.
  int (*shutdown_write)(int fd, void* session);
  // Bytes already taken from the socket and held inside the stream, which a
  // poll on the descriptor does not see: read them before waiting.
  std::size_t (*pending)(int fd, void* session);
  // The poll events on fd that let the operation that would block go on;
  // wanted is POLLIN for a read, POLLOUT for a write (TLS may need the other).
  short (*events)(int fd, void* session, short wanted);
};

struct ssl_ctx_free {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free>;

// The browser side: TLS 1.2 and up, the groups X25519 and P-256 and the
// ciphers chosen here (not the system's configuration), ALPN http/1.1
// only, the server name checked against each session's host. One per
// process; nullptr when OpenSSL cannot make it.
ssl_ctx_ptr browser_side_context();
// The origin side: TLS 1.2 and up, the same groups (P-384 after them for
// servers that know no other) and ciphers, ALPN http/1.1, and the system's
// trust store (SSL_CERT_FILE and SSL_CERT_DIR name another, as OpenSSL
// reads them when the context is made). Verification cannot be turned off.
ssl_ctx_ptr origin_side_context();

// One TLS connection over a socket; closing the socket is the caller's.
struct tls_session;
struct tls_session_free {
  void operator()(tls_session* session) const;
};
using tls_session_ptr = std::unique_ptr<tls_session, tls_session_free>;
extern const byte_stream_ops tls_stream_ops;  // stream: a tls_session*

// The result of a handshake.
struct tls_outcome {
  tls_session_ptr session;  // nullptr when the handshake failed
  std::string problem;      // why it failed, in OpenSSL's words where it has some
  // The browser refused the leaf (unknown_ca, bad_certificate and the like):
  // most likely the authority is not installed in that browser.
  bool leaf_refused = false;
};

// What a browser sends first in a tunnel.
enum class first_bytes { tls_handshake, not_tls, closed, timed_out };
// Looks at the first byte on fd without taking it, waiting up to timeout_ms.
first_bytes peek_first_bytes(int fd, int timeout_ms);

// The server handshake toward the browser on fd for a tunnel to host (a
// certificate_host form), presenting leaf with key and chain (the
// authority's certificate). A server name that is not host is refused with
// an unrecognized_name alert; none is fine (an address has none). Bounded by
// timeout_ms.
tls_outcome accept_browser(SSL_CTX* ctx, int fd, std::string_view host, X509* leaf, EVP_PKEY* key,
                           X509* chain, int timeout_ms);
// The client handshake toward the origin host on fd: host as server name
// (none for an address), the chain verified and the name checked without
// partial wildcards, ALPN http/1.1. A failed verification's problem is
// OpenSSL's text for it ("certificate has expired"); a server that asks for
// a client certificate is refused. Bounded by timeout_ms.
tls_outcome connect_origin(SSL_CTX* ctx, int fd, std::string_view host, int timeout_ms);

// The protocol ALPN chose ("http/1.1"), or "" when none was.
std::string negotiated_protocol(const tls_session& session);
// Why the last read or write failed (EPROTO), in OpenSSL's words.
const std::string& session_problem(const tls_session& session);

}  // namespace mordane
