// tls/session.h: the two TLS sides of an inspected tunnel, each over a
// connected socket that stays its caller's: toward the browser a server that
// presents a leaf of the local authority, toward the origin a client that
// verifies the origin's chain and name. Both are read and written through
// tls_stream_ops, a stream_ops table (core/records.h) that the request loop
// and the relay use in place of plain_socket_ops.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/records.h"
#include "tls/authority.h"

namespace mordane {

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
// The context keeps the sessions its connections got, for connect_origin to
// resume: of this many servers at most (a session holds the server's
// certificate, some kilobytes).
ssl_ctx_ptr origin_side_context();
inline constexpr std::size_t kept_origin_sessions = 64;

// The two contexts of a process that serves inspected tunnels.
struct tls_contexts {
  ssl_ctx_ptr browser_side;
  ssl_ctx_ptr origin_side;
};
// This process's. Start-up makes them in the listener before it forks any
// process that serves connections, and again on a reload, so that these
// processes share the trust store read once and the browser side's
// session-ticket key (a browser's ticket is good at any of them). A process
// that finds one empty makes it. (Held from a first use after OpenSSL has
// started, they are freed at exit before OpenSSL's own cleanup.)
tls_contexts& process_contexts();

// One TLS connection over a socket; closing the socket is the caller's.
struct tls_session;
struct tls_session_free {
  void operator()(tls_session* session) const;
};
using tls_session_ptr = std::unique_ptr<tls_session, tls_session_free>;
// The stream's session is a tls_session*; the descriptor is the session's.
// A read that fails with EPROTO leaves the reason in session_problem.
extern const stream_ops tls_stream_ops;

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
// certificate_host form), presenting leaf with key, the leaf alone: the
// browser holds the authority's certificate, as it must to trust the leaf,
// and TLS lets a trust anchor be left out of the chain (each handshake is
// then shorter by a certificate the browser would decode for nothing). A
// server name that is not host is refused with an unrecognized_name alert;
// none is fine (an address has none). Bounded by timeout_ms.
tls_outcome accept_browser(SSL_CTX* ctx, int fd, std::string_view host, X509* leaf, EVP_PKEY* key,
                           int timeout_ms);
// The client handshake toward the origin host on fd: host as server name
// (none for an address), the chain verified and the name checked without
// partial wildcards, ALPN http/1.1. A failed verification's problem is
// OpenSSL's text for it ("certificate has expired"); a server that asks for
// a client certificate is refused. Bounded by timeout_ms.
// resume_key names the server and the way to it (host, port, route): the
// session an earlier connection of the same key got is offered, once, and
// this connection's is kept for the next; an empty key resumes nothing.
tls_outcome connect_origin(SSL_CTX* ctx, int fd, std::string_view host, int timeout_ms,
                           std::string_view resume_key = {});

// The protocol ALPN chose ("http/1.1"), or "" when none was.
std::string negotiated_protocol(const tls_session& session);
// Whether the handshake resumed an earlier session.
bool session_resumed(const tls_session& session);
// Why the last read or write failed (EPROTO), in OpenSSL's words.
const std::string& session_problem(const tls_session& session);

}  // namespace mordane
