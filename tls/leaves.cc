// tls/leaves.cc: asking the certificate process for leaves, and keeping them.
#include "tls/leaves.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/records.h"
#include "tls/signer.h"

namespace mordane {

namespace {

constexpr std::time_t leaf_reuse_seconds = 7 * 24 * 3600;
// Leaves kept at most; beyond, the store starts again (a leaf costs a
// fraction of a millisecond to sign).
constexpr std::size_t leaf_store_limit = 4096;

}  // namespace

x509_ptr request_leaf(int door, std::string_view host, int port, EVP_PKEY* key, int timeout_ms,
                      std::string* problem) {
  unsigned char* der = nullptr;
  const int key_length = key != nullptr ? i2d_PUBKEY(key, &der) : -1;
  if (key_length <= 0 || host.size() > 255 || port <= 0 || port > 65535) {
    ERR_clear_error();
    *problem = "no request can be made for this host";
    return nullptr;
  }
  std::string packet;
  packet += static_cast<char>(port >> 8);
  packet += static_cast<char>(port & 0xff);
  packet += static_cast<char>(host.size());
  packet += host;
  packet.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(key_length));
  OPENSSL_free(der);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *problem = "can't ask the certificate process: " + errno_text(errno);
    return nullptr;
  }
  const unique_fd mine(pair[0]);
  const bool sent = send_with_descriptor(door, packet.data(), packet.size(), pair[1]) ==
                    static_cast<long>(packet.size());
  const int err = errno;
  close(pair[1]);
  if (!sent) {
    *problem = "can't ask the certificate process: " + errno_text(err);
    return nullptr;
  }
  pollfd ready = {.fd = mine.get(), .events = POLLIN, .revents = 0};
  int polled;
  do {
    polled = poll(&ready, 1, timeout_ms);
  } while (polled < 0 && errno == EINTR);
  if (polled <= 0) {
    *problem = "the certificate process did not answer";
    return nullptr;
  }
  unsigned char reply[signing_answer_limit];
  const ssize_t n = recv(mine.get(), reply, sizeof reply, MSG_DONTWAIT);
  if (n <= 1) {
    *problem = "the certificate process did not answer";
    return nullptr;
  }
  const std::string reason(reinterpret_cast<const char*>(reply + 1), static_cast<std::size_t>(n - 1));
  if (reply[0] == answer_unavailable) {
    *problem = reason;
    return nullptr;
  }
  if (reply[0] != answer_leaf) {
    *problem = "the certificate process refused: " + reason;
    return nullptr;
  }
  const unsigned char* cert_bytes = reply + 1;
  x509_ptr leaf(d2i_X509(nullptr, &cert_bytes, static_cast<long>(n - 1)));
  if (!leaf) {
    ERR_clear_error();
    *problem = "the certificate process sent no certificate";
  }
  return leaf;
}

leaf_store process_leaves;

X509* leaf_for(leaf_store& store, std::string_view host, int port, std::string* problem) {
  const std::optional<std::string> name = certificate_host(host);
  if (!name) {
    *problem = "not a host a certificate can name";
    return nullptr;
  }
  const std::time_t now = std::time(nullptr);
  if (auto found = store.leaves.find(*name);
      found != store.leaves.end() && now - found->second.minted < leaf_reuse_seconds)
    return found->second.leaf.get();
  if (!store.key) store.key = new_leaf_key();
  x509_ptr leaf = request_leaf(store.door, *name, port, store.key.get(), store.timeout_ms, problem);
  if (!leaf) return nullptr;
  if (store.leaves.size() >= leaf_store_limit) store.leaves.clear();
  leaf_store::held& held = store.leaves[*name];
  held.leaf = std::move(leaf);
  held.minted = now;
  return held.leaf.get();
}

}  // namespace mordane
