// tls/authority.h: the local certificate authority: making it (--make-ca),
// loading it with the checks a private key file deserves, the names its
// constraints permit, and the leaves it signs. Nothing here reads the network.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mordane {

struct x509_free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;
// EVP_PKEY_free clears the private key's memory before it is given back.
struct pkey_free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// The files of an authority folder.
inline constexpr const char* authority_key_file = "ca.key";
inline constexpr const char* authority_cert_file = "ca.pem";

// A host a certificate may name, in the form it is named: a DNS name lower-
// cased without a final dot, a dotted-quad IPv4 address, or an IPv6 address
// (bare or in brackets) in brackets in its RFC 5952 form ("[2001:db8::1]");
// nullopt for anything else (a "*", an empty label, a label over 63
// characters, a character outside letters, digits, "-" and ".").
std::optional<std::string> certificate_host(std::string_view host);
// The address of a certificate_host form that is one, as OpenSSL reads it
// ("127.0.0.1", "::1": no brackets); nullopt for a DNS name.
std::optional<std::string> host_address(std::string_view host);

// What --make-ca did, for the lines it prints.
struct made_authority {
  std::string cert_path;     // DIR/ca.pem
  std::string fingerprint;   // SHA-256 of the certificate, "AB:CD:..."
};
// Creates folder dir (mode 0700; an existing folder is used as it is), then
// ca.key (a P-256 key, mode 0600, created exclusively) and ca.pem, a
// certificate of ten years. With domains the certificate carries critical
// name constraints that permit only them (an IPv4 or IPv6 address, or
// ADDRESS/BITS, as an address range) and exclude every name of a kind not
// given (DNS names, IPv4, IPv6). Nothing is
// ever overwritten: an existing ca.key or ca.pem makes it fail. nullopt
// with *problem set (a sentence naming the file) on failure; what it created
// before the failure is removed.
std::optional<made_authority> make_authority(const std::string& dir,
                                             const std::vector<std::string>& domains,
                                             std::string* problem);

// An authority loaded from its folder. key is empty in every process but the
// certificate process: the others never read the key file, since freeing a
// key does not clear every copy that decoding it left in the heap.
struct authority {
  std::string dir;
  x509_ptr cert;
  pkey_ptr key;
  std::string fingerprint;  // SHA-256 of cert, "AB:CD:..."
  bool constrained = false;  // cert carries name constraints
};
// Loads dir/ca.pem and checks dir/ca.key without reading it. Refused, with
// *problem naming the file: a key file that is not a regular file, not owned
// by the running user, or readable or writable by group or others; a file
// missing or unreadable.
std::optional<authority> load_authority(const std::string& dir, std::string* problem);
// Reads ca.key into ca.key, with the checks of load_authority. false with
// *problem naming the file when it fails them, holds no key, or holds
// another key than the certificate's.
bool load_authority_key(authority& ca, std::string* problem);

// True when host is a certificate host (certificate_host) that the
// authority's name constraints permit; any such host without constraints.
bool authority_permits_host(const authority& ca, std::string_view host);
// True when every host a domain pattern of the rule files can match is
// permitted: the domain's parts to the right of its last "*" part must be a
// permitted name (a dotted-quad or bracketed IPv6 domain: a permitted
// address). A domain that matches every host, or ends in a "*" part, is
// permitted only without constraints.
bool authority_permits_domain(const authority& ca, std::string_view domain);

// A leaf certificate for host (a certificate_host form) with public key
// leaf_key, signed with ca.key: the host as its subject alternative name (an
// address as an IP name), serverAuth, valid from an hour ago for 30 days,
// a random serial. nullptr when the authority has no key, host is not a
// certificate host, or the name constraints do not permit it.
x509_ptr mint_leaf(const authority& ca, std::string_view host, EVP_PKEY* leaf_key);

// A new P-256 key pair.
pkey_ptr new_leaf_key();
// The SHA-256 fingerprint of cert, "AB:CD:...".
std::string cert_fingerprint(X509* cert);
// The first error OpenSSL queued, in its words, or fallback; the queue is emptied.
std::string openssl_reason(std::string_view fallback);

}  // namespace mordane
