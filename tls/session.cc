// tls/session.cc: the browser and origin sides of an inspected tunnel over
// OpenSSL, and their byte-stream operations.
#include "tls/session.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>

namespace mordane {

struct tls_session {
  SSL* ssl = nullptr;
  std::string host;        // the host the session is for
  std::string resume_key;  // toward an origin: the server and way it was reached by
  std::string problem;     // why the handshake, a read or a write failed
  bool name_refused = false;
  bool client_cert_asked = false;
};

namespace {

// A connection toward an origin ends with close_notify, sent without waiting
// for room on the socket: OpenSSL marks the session of a connection freed
// without one as not resumable.
void end_origin_connection(SSL* ssl) {
  if (SSL_is_server(ssl) || SSL_is_init_finished(ssl) != 1 ||
      (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0)
    return;
  const int fd = SSL_get_fd(ssl);
  const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (flags < 0) return;
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  SSL_shutdown(ssl);
  fcntl(fd, F_SETFL, flags);
  ERR_clear_error();
}

}  // namespace

void tls_session_free::operator()(tls_session* session) const {
  if (session == nullptr) return;
  if (session->ssl != nullptr) end_origin_connection(session->ssl);
  SSL_free(session->ssl);
  delete session;
}

namespace {

constexpr unsigned char http11_alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr const char* tls13_ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// The leaves are P-256 keys: toward the browser only ECDSA suites serve.
constexpr const char* browser_tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char* origin_tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int session_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
tls_session* session_of(SSL* ssl) {
  return static_cast<tls_session*>(SSL_get_ex_data(ssl, session_index()));
}

// The sessions origins gave this process, to resume on a later connection:
// one per resume key (the server and the way to it), the newest, each taken
// out when it is offered (a ticket serves one connection, so that the origin
// cannot link two of them by it), the least recently stored dropped beyond
// the bound. It hangs on the origin context and ends with it.
//
// A resumed handshake skips the verification of the certificate chain and
// name: that is how TLS resumption works, and it is sound here because only
// a completed handshake gives a session, and every handshake that completes
// toward an origin was verified for its host (SSL_VERIFY_PEER ends a failed
// one), and the key names the same host, port and route. A server that does
// not take the session back gets a full handshake, verified as the first.
struct kept_session {
  struct session_free {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
  };
  std::unique_ptr<SSL_SESSION, session_free> session;
  std::uint64_t stored = 0;
};
struct origin_sessions {
  std::map<std::string, kept_session, std::less<>> by_key;
  std::uint64_t stores = 0;
};

void free_origin_sessions(void*, void* sessions, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<origin_sessions*>(sessions);
}
int sessions_index() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_origin_sessions);
  return index;
}
origin_sessions* sessions_of(SSL_CTX* ctx) {
  return static_cast<origin_sessions*>(SSL_CTX_get_ex_data(ctx, sessions_index()));
}

// OpenSSL's new-session callback: a session (in TLS 1.3 a ticket, which comes
// after the handshake, while the response is read) kept for its key.
int keep_session(SSL* ssl, SSL_SESSION* session) {
  const tls_session* owner = session_of(ssl);
  origin_sessions* sessions = sessions_of(SSL_get_SSL_CTX(ssl));
  if (owner == nullptr || sessions == nullptr || owner->resume_key.empty() ||
      SSL_SESSION_is_resumable(session) != 1)
    return 0;
  auto kept = sessions->by_key.find(owner->resume_key);
  if (kept == sessions->by_key.end()) {
    if (sessions->by_key.size() >= kept_origin_sessions)
      sessions->by_key.erase(std::min_element(
          sessions->by_key.begin(), sessions->by_key.end(),
          [](const auto& a, const auto& b) { return a.second.stored < b.second.stored; }));
    kept = sessions->by_key.emplace(owner->resume_key, kept_session{}).first;
  }
  kept->second.session.reset(session);
  kept->second.stored = ++sessions->stores;
  return 1;  // the reference OpenSSL gave is kept
}

// The session kept for key, taken out of the store; nullptr when none is.
kept_session take_session(SSL_CTX* ctx, std::string_view key) {
  origin_sessions* sessions = sessions_of(ctx);
  if (sessions == nullptr || key.empty()) return {};
  const auto kept = sessions->by_key.find(key);
  if (kept == sessions->by_key.end()) return {};
  kept_session taken = std::move(kept->second);
  sessions->by_key.erase(kept);
  return taken;
}

// The server name must be the tunnel's host: a browser that names another
// site inside a tunnel to this one gets no leaf for either.
int check_server_name(SSL* ssl, int* alert, void*) {
  tls_session* session = session_of(ssl);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr || session == nullptr) return SSL_TLSEXT_ERR_OK;
  if (certificate_host(name) == session->host) return SSL_TLSEXT_ERR_OK;
  session->name_refused = true;
  session->problem = "the browser asked for the server name '" + std::string(name) +
                     "' in a tunnel to " + session->host;
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// http/1.1 when the browser offers it; otherwise no protocol is chosen and
// the browser speaks http/1.1 or gives up.
int choose_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, http11_alpn, sizeof http11_alpn, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// A server that asks for a client certificate gets none and no handshake:
// the browser, which might hold one, is never asked.
int refuse_client_certificate(SSL* ssl, X509**, EVP_PKEY**) {
  if (tls_session* session = session_of(ssl)) session->client_cert_asked = true;
  return -1;  // suspends the handshake, which then fails
}

bool common_settings(SSL_CTX* ctx, const char* tls12_ciphers, const char* groups) {
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_NO_COMPRESSION);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_ciphersuites(ctx, tls13_ciphers) == 1 &&
         SSL_CTX_set_cipher_list(ctx, tls12_ciphers) == 1 && SSL_CTX_set1_groups_list(ctx, groups) == 1;
}

// The handshake, on a non-blocking descriptor for its duration, waiting
// for the socket up to timeout_ms in all. true when it completed.
bool run_handshake(tls_session& session, int fd, int (*step)(SSL*), int timeout_ms) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool done = false;
  for (;;) {
    ERR_clear_error();
    const int result = step(session.ssl);
    if (result == 1) {
      done = true;
      break;
    }
    const int error = SSL_get_error(session.ssl, result);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      if (session.problem.empty()) {
        const int err = errno;
        session.problem = openssl_reason("");
        if (session.problem.empty())
          session.problem = error == SSL_ERROR_SYSCALL && err != 0
                                ? std::string(std::strerror(err))
                                : "the connection ended during the handshake";
      }
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd ready = {.fd = fd, .events = events, .revents = 0};
    const int polled = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      session.problem = "no handshake within " + std::to_string(timeout_ms / 1000) + " seconds";
      break;
    }
  }
  if (flags >= 0) fcntl(fd, F_SETFL, flags);
  ERR_clear_error();
  return done;
}

tls_session_ptr new_session(SSL_CTX* ctx, int fd, std::string_view host) {
  tls_session_ptr session(new tls_session);
  session->ssl = SSL_new(ctx);
  session->host = std::string(host);
  if (session->ssl == nullptr || SSL_set_fd(session->ssl, fd) != 1 ||
      SSL_set_ex_data(session->ssl, session_index(), session.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return session;
}

// The alerts a browser sends for a leaf it does not trust.
bool is_refusal_of_leaf(const std::string& reason) {
  for (const char* alert : {"unknown ca", "bad certificate", "certificate unknown",
                            "unsupported certificate", "certificate revoked", "access denied"})
    if (reason.find(alert) != std::string::npos) return true;
  return false;
}

int stream_failed(tls_session& session, int result) {
  const int error = SSL_get_error(session.ssl, result);
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  const int err = errno;
  session.problem = openssl_reason(error == SSL_ERROR_SYSCALL && err != 0 ? std::strerror(err)
                                                                           : "TLS failure");
  errno = error == SSL_ERROR_SYSCALL && err != 0 ? err : EPROTO;
  return -1;
}

// One SSL call moves at most this much; a longer buffer is served in part,
// as read(2) and write(2) may.
constexpr std::size_t largest_call = 1 << 30;

long tls_read(int, void* stream, char* buffer, std::size_t length) {
  if (length == 0) return 0;
  tls_session& session = *static_cast<tls_session*>(stream);
  ERR_clear_error();
  const int n = SSL_read(session.ssl, buffer, static_cast<int>(std::min(length, largest_call)));
  return n > 0 ? n : stream_failed(session, n);
}

long tls_write(int, void* stream, const char* bytes, std::size_t length) {
  if (length == 0) return 0;
  tls_session& session = *static_cast<tls_session*>(stream);
  ERR_clear_error();
  const int n = SSL_write(session.ssl, bytes, static_cast<int>(std::min(length, largest_call)));
  if (n > 0) return n;
  if (stream_failed(session, n) == 0) errno = EPIPE;
  return -1;
}

int tls_shutdown(int, void* stream) {
  tls_session& session = *static_cast<tls_session*>(stream);
  ERR_clear_error();
  if (SSL_shutdown(session.ssl) >= 0) return 0;
  return stream_failed(session, -1) == 0 ? 0 : -1;
}

std::size_t tls_pending(int, void* stream) {
  const tls_session& session = *static_cast<const tls_session*>(stream);
  const int bytes = SSL_pending(session.ssl);
  // A record read from the socket but not yet decrypted counts too.
  return bytes > 0 ? static_cast<std::size_t>(bytes) : SSL_has_pending(session.ssl) ? 1 : 0;
}

short tls_events(int, void* stream, short wanted) {
  const tls_session& session = *static_cast<const tls_session*>(stream);
  // A read may have to write first (a key update) and a write read first.
  if (SSL_want_write(session.ssl)) return POLLOUT;
  if (SSL_want_read(session.ssl)) return POLLIN;
  return wanted;
}

}  // namespace

tls_contexts& process_contexts() {
  static tls_contexts contexts;
  return contexts;
}

const stream_ops tls_stream_ops = {.name = "tls",
                                   .read = tls_read,
                                   .write = tls_write,
                                   .shutdown_write = tls_shutdown,
                                   .pending = tls_pending,
                                   .events = tls_events};

ssl_ctx_ptr browser_side_context() {
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || !common_settings(ctx.get(), browser_tls12_ciphers, "X25519:P-256")) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The leaf goes alone: no chain is looked for in a store.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_tlsext_servername_callback(ctx.get(), check_server_name);
  SSL_CTX_set_alpn_select_cb(ctx.get(), choose_protocol, nullptr);
  return ctx;
}

ssl_ctx_ptr origin_side_context() {
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || !common_settings(ctx.get(), origin_tls12_ciphers, "X25519:P-256:P-384") ||
      SSL_CTX_set_default_verify_paths(ctx.get()) != 1 ||
      SSL_CTX_set_alpn_protos(ctx.get(), http11_alpn, sizeof http11_alpn) != 0) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_client_cert_cb(ctx.get(), refuse_client_certificate);
  auto* sessions = new origin_sessions;
  if (SSL_CTX_set_ex_data(ctx.get(), sessions_index(), sessions) != 1) {
    delete sessions;
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_session_cache_mode(ctx.get(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), keep_session);
  return ctx;
}

first_bytes peek_first_bytes(int fd, int timeout_ms) {
  pollfd ready = {.fd = fd, .events = POLLIN, .revents = 0};
  int polled;
  do {
    polled = poll(&ready, 1, timeout_ms);
  } while (polled < 0 && errno == EINTR);
  if (polled == 0) return first_bytes::timed_out;
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return first_bytes::closed;
  constexpr unsigned char handshake_record = 0x16;
  return byte == handshake_record ? first_bytes::tls_handshake : first_bytes::not_tls;
}

tls_outcome accept_browser(SSL_CTX* ctx, int fd, std::string_view host, X509* leaf, EVP_PKEY* key,
                           int timeout_ms) {
  tls_outcome outcome;
  const std::optional<std::string> name = certificate_host(host);
  tls_session_ptr session = name ? new_session(ctx, fd, *name) : nullptr;
  if (!session || SSL_use_certificate(session->ssl, leaf) != 1 ||
      SSL_use_PrivateKey(session->ssl, key) != 1) {
    outcome.problem = "can't set up TLS toward the browser: " + openssl_reason("out of memory");
    return outcome;
  }
  if (!run_handshake(*session, fd, SSL_accept, timeout_ms)) {
    outcome.problem = session->problem;
    outcome.leaf_refused = !session->name_refused && is_refusal_of_leaf(session->problem);
    return outcome;
  }
  outcome.session = std::move(session);
  return outcome;
}

tls_outcome connect_origin(SSL_CTX* ctx, int fd, std::string_view host, int timeout_ms,
                           std::string_view resume_key) {
  tls_outcome outcome;
  const std::optional<std::string> name = certificate_host(host);
  tls_session_ptr session = name ? new_session(ctx, fd, *name) : nullptr;
  if (!session) {
    outcome.problem = "can't set up TLS toward the server: " + openssl_reason("not a host name");
    return outcome;
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(session->ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::optional<std::string> address = host_address(*name);
  const bool named = address
                         ? X509_VERIFY_PARAM_set1_ip_asc(param, address->c_str()) == 1
                         : X509_VERIFY_PARAM_set1_host(param, name->c_str(), 0) == 1 &&
                               SSL_set_tlsext_host_name(session->ssl, name->c_str()) == 1;
  if (!named) {
    outcome.problem = "can't set up TLS toward the server: " + openssl_reason("out of memory");
    return outcome;
  }
  session->resume_key = std::string(resume_key);
  const kept_session kept = take_session(ctx, resume_key);
  if (kept.session) SSL_set_session(session->ssl, kept.session.get());
  if (!run_handshake(*session, fd, SSL_connect, timeout_ms)) {
    const long verified = SSL_get_verify_result(session->ssl);
    if (session->client_cert_asked)
      outcome.problem = "the server asks for a client certificate";
    else if (verified != X509_V_OK)
      outcome.problem = X509_verify_cert_error_string(verified);
    else
      outcome.problem = session->problem;
    return outcome;
  }
  outcome.session = std::move(session);
  return outcome;
}

std::string negotiated_protocol(const tls_session& session) {
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(session.ssl, &chosen, &length);
  return chosen != nullptr ? std::string(reinterpret_cast<const char*>(chosen), length) : "";
}

const std::string& session_problem(const tls_session& session) { return session.problem; }

bool session_resumed(const tls_session& session) { return SSL_session_reused(session.ssl) == 1; }

}  // namespace mordane
