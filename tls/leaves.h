// tls/leaves.h: what a process serving connections holds to present an
// inspected site: one P-256 key of its own for all its leaves, and the leaves
// the certificate process signed for it, kept in memory by host.
#pragma once
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tls/authority.h"

namespace mordane {

// Asks the certificate process behind door (signer_process::door) for a
// leaf for host:port carrying key's public half. nullptr with *problem set
// when it refuses (its reason), is not running (the listener's reason), does
// not answer within timeout_ms, or the door is closed.
x509_ptr request_leaf(int door, std::string_view host, int port, EVP_PKEY* key, int timeout_ms,
                      std::string* problem);

struct leaf_store {
  int door = -1;
  int timeout_ms = 5000;
  pkey_ptr key;  // made on first use
  struct held {
    x509_ptr leaf;
    std::time_t minted = 0;
  };
  std::unordered_map<std::string, held> leaves;  // by certificate_host form
};
// A leaf for host:port, asked for once per host and then taken from store
// (asked for again after a week, well within its 30 days). The leaf stays
// store's; its key is store.key. nullptr with *problem as request_leaf.
X509* leaf_for(leaf_store& store, std::string_view host, int port, std::string* problem);

// This process's store: its door is the certificate process's, set by
// start-up before any process that serves connections is forked (-1: no
// certificate process, nothing is inspected).
extern leaf_store process_leaves;

}  // namespace mordane
