// tls/authority.cc: making and loading the local authority, its name
// constraints, and the leaves it signs, all through OpenSSL.
#include "tls/authority.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace mordane {

namespace {

constexpr long hour = 3600;
constexpr long day = 24 * hour;
constexpr long leaf_days = 30;
constexpr long authority_days = 3650;

struct bio_free {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free>;
struct names_free {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using names_ptr = std::unique_ptr<GENERAL_NAMES, names_free>;
struct constraints_free {
  void operator()(NAME_CONSTRAINTS* nc) const { NAME_CONSTRAINTS_free(nc); }
};
using constraints_ptr = std::unique_ptr<NAME_CONSTRAINTS, constraints_free>;
struct bn_free {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};

bool is_ipv4(const std::string& text) {
  in_addr addr;
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// The RFC 5952 form of an IPv6 address written bare or in brackets, or nullopt.
std::optional<std::string> ipv6_text(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  in6_addr addr;
  char shown[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, std::string(text).c_str(), &addr) != 1 ||
      inet_ntop(AF_INET6, &addr, shown, sizeof shown) == nullptr)
    return std::nullopt;
  return std::string(shown);
}

std::string lower_text(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

// A general name for host (a certificate_host form): dNSName or iPAddress
// (4 or 16 bytes, encoded by OpenSSL).
GENERAL_NAME* host_name(const std::string& host) {
  if (const std::optional<std::string> ip = host_address(host)) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(ip->c_str());
    if (address == nullptr) return nullptr;
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) {
      ASN1_OCTET_STRING_free(address);
      return nullptr;
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    return name;
  }
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (dns == nullptr || ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
    ASN1_IA5STRING_free(dns);
    return nullptr;
  }
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (name == nullptr) {
    ASN1_IA5STRING_free(dns);
    return nullptr;
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  return name;
}

// Adds host as the subject alternative name; critical when the subject is
// empty (an address has no common name).
bool add_host_name(X509* cert, const std::string& host) {
  names_ptr names(GENERAL_NAMES_new());
  GENERAL_NAME* name = host_name(host);
  if (!names || name == nullptr || sk_GENERAL_NAME_push(names.get(), name) == 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), host_address(host) ? 1 : 0,
                           X509V3_ADD_DEFAULT) == 1;
}

// An extension written in OpenSSL's configuration syntax; only fixed texts
// of this file are passed, never a name from outside.
bool add_fixed_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return added == 1;
}

bool set_random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x01);  // positive, 16 bytes
  std::unique_ptr<BIGNUM, bn_free> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_validity(X509* cert, long days) {
  return X509_gmtime_adj(X509_getm_notBefore(cert), -hour) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), days * day) != nullptr;
}

bool set_common_name(X509_NAME* name, const std::string& text) {
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1,
                                    0) == 1;
}

// One subtree of a constraint: a DNS name, or an address range "A.B.C.D/M.A.S.K".
GENERAL_SUBTREE* subtree_of(int type, const std::string& value) {
  GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
  if (subtree == nullptr) return nullptr;
  GENERAL_NAME_free(subtree->base);
  subtree->base = nullptr;
  if (type == GEN_IPADD) {
    ASN1_OCTET_STRING* range = a2i_IPADDRESS_NC(value.c_str());
    GENERAL_NAME* name = range != nullptr ? GENERAL_NAME_new() : nullptr;
    if (name == nullptr) {
      ASN1_OCTET_STRING_free(range);
      GENERAL_SUBTREE_free(subtree);
      return nullptr;
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, range);
    subtree->base = name;
  } else {
    subtree->base = host_name(value);  // an empty name: every DNS name
    if (subtree->base == nullptr) {
      GENERAL_SUBTREE_free(subtree);
      return nullptr;
    }
  }
  return subtree;
}

// An address range of --make-ca: an IPv4 or IPv6 address (in brackets or
// bare), alone or with "/BITS", as the address and mask OpenSSL reads
// ("10.0.0.0/255.0.0.0", "2001:db8::/ffff:ffff::").
struct address_range {
  std::string range;
  bool ipv6 = false;
};
std::optional<address_range> range_of(const std::string& text) {
  const std::size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  const std::optional<std::string> v6 = ipv6_text(address);
  if (!v6 && !is_ipv4(address)) return std::nullopt;
  const int width = v6 ? 128 : 32;
  int bits = width;
  if (slash != std::string::npos) {
    const std::string count = text.substr(slash + 1);
    if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    bits = std::stoi(count);
    if (bits > width) return std::nullopt;
  }
  unsigned char mask[16] = {};
  for (int bit = 0; bit < bits; ++bit) mask[bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
  char shown[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, mask, shown, sizeof shown);
  return address_range{.range = (v6 ? *v6 : address) + "/" + shown, .ipv6 = v6.has_value()};
}

// The name constraints permitting exactly the given names and ranges. A
// kind of name the list does not mention is excluded altogether: without
// that, a verifier lets every name of that kind through.
bool add_name_constraints(X509* cert, const std::vector<std::string>& dns,
                          const std::vector<address_range>& ranges) {
  constraints_ptr nc(NAME_CONSTRAINTS_new());
  if (!nc) return false;
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  nc->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
  if (nc->permittedSubtrees == nullptr || nc->excludedSubtrees == nullptr) return false;
  auto add = [](STACK_OF(GENERAL_SUBTREE) * to, int type, const std::string& value) {
    GENERAL_SUBTREE* subtree = subtree_of(type, value);
    if (subtree == nullptr || sk_GENERAL_SUBTREE_push(to, subtree) == 0) {
      GENERAL_SUBTREE_free(subtree);
      return false;
    }
    return true;
  };
  for (const std::string& name : dns)
    if (!add(nc->permittedSubtrees, GEN_DNS, name)) return false;
  bool ipv4 = false;
  bool ipv6 = false;
  for (const address_range& range : ranges) {
    if (!add(nc->permittedSubtrees, GEN_IPADD, range.range)) return false;
    (range.ipv6 ? ipv6 : ipv4) = true;
  }
  if (dns.empty() && !add(nc->excludedSubtrees, GEN_DNS, "")) return false;
  if (!ipv4 && !add(nc->excludedSubtrees, GEN_IPADD, "0.0.0.0/0.0.0.0")) return false;
  if (!ipv6 && !add(nc->excludedSubtrees, GEN_IPADD, "::/::")) return false;
  if (sk_GENERAL_SUBTREE_num(nc->excludedSubtrees) == 0) {
    sk_GENERAL_SUBTREE_free(nc->excludedSubtrees);
    nc->excludedSubtrees = nullptr;
  }
  return X509_add1_ext_i2d(cert, NID_name_constraints, nc.get(), 1, X509V3_ADD_DEFAULT) == 1;
}

// Writes text to path, created exclusively with mode; false with errno set.
bool write_new_file(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode asked for, whatever the umask took from it.
  bool ok = fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  const int err = errno;
  if (close(fd) != 0 && ok) return false;
  errno = err;
  return ok;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string today_text() {
  const std::time_t now = std::time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

std::string file_problem(const std::string& what, const std::string& path, int err) {
  return what + " '" + path + "': " + std::strerror(err);
}

constraints_ptr constraints_of(X509* cert) {
  return constraints_ptr(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, nullptr, nullptr)));
}

}  // namespace

std::optional<std::string> certificate_host(std::string_view host) {
  std::string name = lower_text(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return std::nullopt;
  if (is_ipv4(name)) return name;
  if (name.find(':') != std::string::npos || name.front() == '[') {
    const std::optional<std::string> v6 = ipv6_text(name);
    if (!v6) return std::nullopt;
    return "[" + *v6 + "]";
  }
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed || ++label > 63) return std::nullopt;
  }
  if (label == 0) return std::nullopt;
  return name;
}

std::optional<std::string> host_address(std::string_view host) {
  const std::string text(host);
  if (is_ipv4(text)) return text;
  if (host.starts_with('[')) return ipv6_text(host);
  return std::nullopt;
}

std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

pkey_ptr new_leaf_key() { return pkey_ptr(EVP_EC_gen("P-256")); }

std::string cert_fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return "";
  static const char hex[] = "0123456789ABCDEF";
  std::string shown;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) shown += ':';
    shown += hex[digest[i] >> 4];
    shown += hex[digest[i] & 15];
  }
  return shown;
}

std::optional<made_authority> make_authority(const std::string& dir,
                                             const std::vector<std::string>& domains,
                                             std::string* problem) {
  std::vector<std::string> dns;
  std::vector<address_range> ranges;
  for (const std::string& domain : domains) {
    if (std::optional<address_range> range = range_of(domain)) {
      ranges.push_back(*range);
    } else if (std::optional<std::string> name = certificate_host(domain);
               name && domain.find('/') == std::string::npos) {
      dns.push_back(*name);
    } else {
      *problem = "'" + domain + "' is neither a domain nor an IP address (or ADDRESS/BITS)";
      return std::nullopt;
    }
  }

  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *problem = file_problem("can't create the folder", dir, errno);
    return std::nullopt;
  }
  struct stat status;
  if (stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    *problem = file_problem("can't use the folder", dir, errno != 0 ? errno : ENOTDIR);
    return std::nullopt;
  }
  const std::string key_path = dir + "/" + authority_key_file;
  const std::string cert_path = dir + "/" + authority_cert_file;
  // Refused before any key is made: an authority already there stays as it is.
  for (const std::string& path : {key_path, cert_path}) {
    if (lstat(path.c_str(), &status) == 0) {
      *problem = "'" + path + "' exists already; an authority is never overwritten";
      return std::nullopt;
    }
  }

  pkey_ptr key(EVP_EC_gen("P-256"));
  x509_ptr cert(X509_new());
  bool ok = key && cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            set_random_serial(cert.get()) && set_validity(cert.get(), authority_days) &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  if (ok) {
    X509_NAME* subject = X509_get_subject_name(cert.get());
    ok = X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("mordane"), -1, -1,
                                    0) == 1 &&
         set_common_name(subject, "mordane local authority " + today_text()) &&
         X509_set_issuer_name(cert.get(), subject) == 1 &&
         add_fixed_extension(cert.get(), cert.get(), NID_basic_constraints,
                             "critical,CA:TRUE,pathlen:0") &&
         add_fixed_extension(cert.get(), cert.get(), NID_key_usage,
                             "critical,keyCertSign,cRLSign") &&
         add_fixed_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") &&
         (domains.empty() || add_name_constraints(cert.get(), dns, ranges)) &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  }
  // The key's text lives in the secure heap, cleared when it is given back.
  bio_ptr key_text(BIO_new(BIO_s_secmem()));
  bio_ptr cert_text(BIO_new(BIO_s_mem()));
  ok = ok && key_text && cert_text &&
       PEM_write_bio_PrivateKey(key_text.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                nullptr) == 1 &&
       PEM_write_bio_X509(cert_text.get(), cert.get()) == 1;
  if (!ok) {
    *problem = "can't make the authority: " + openssl_reason("out of memory");
    return std::nullopt;
  }
  std::string key_pem = bio_text(key_text.get());
  const bool key_written = write_new_file(key_path, key_pem, 0600);
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  if (!key_written) {
    *problem = file_problem("can't create", key_path, errno);
    return std::nullopt;
  }
  if (!write_new_file(cert_path, bio_text(cert_text.get()), 0644)) {
    *problem = file_problem("can't create", cert_path, errno);
    unlink(key_path.c_str());
    return std::nullopt;
  }
  return made_authority{.cert_path = cert_path, .fingerprint = cert_fingerprint(cert.get())};
}

namespace {

// The key file opened for reading once it passed the checks ssh makes of its
// own keys: a regular file of this user that no one else may read or change.
// -1 with *problem naming the file.
int open_key_file(const std::string& key_path, std::string* problem) {
  const int fd = open(key_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *problem = file_problem("can't read the authority's key", key_path, errno);
    return -1;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    *problem = "the authority's key '" + key_path + "' is not a regular file";
  } else if (status.st_uid != geteuid()) {
    *problem = "the authority's key '" + key_path + "' is not owned by the user running the proxy";
  } else if ((status.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    *problem = "the authority's key '" + key_path + "' is open to group or others (mode " + mode +
               "): chmod 600 it";
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace

std::optional<authority> load_authority(const std::string& dir, std::string* problem) {
  const std::string cert_path = dir + "/" + authority_cert_file;
  authority ca;
  ca.dir = dir;
  {
    bio_ptr file(BIO_new_file(cert_path.c_str(), "r"));
    if (!file) {
      const int err = errno;
      ERR_clear_error();
      *problem = file_problem("can't read the authority's certificate", cert_path, err);
      return std::nullopt;
    }
    ca.cert.reset(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    if (!ca.cert) {
      *problem = "the authority's certificate '" + cert_path +
                 "' holds no certificate: " + openssl_reason("unreadable");
      return std::nullopt;
    }
  }
  const int fd = open_key_file(dir + "/" + authority_key_file, problem);
  if (fd < 0) return std::nullopt;
  close(fd);
  ca.fingerprint = cert_fingerprint(ca.cert.get());
  ca.constrained = X509_get_ext_by_NID(ca.cert.get(), NID_name_constraints, -1) >= 0;
  return ca;
}

bool load_authority_key(authority& ca, std::string* problem) {
  const std::string key_path = ca.dir + "/" + authority_key_file;
  const int fd = open_key_file(key_path, problem);
  if (fd < 0) return false;
  {
    bio_ptr file(BIO_new_fd(fd, BIO_CLOSE));
    if (!file) {
      close(fd);
      *problem = "can't read the authority's key '" + key_path + "': out of memory";
      return false;
    }
    ca.key.reset(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  }
  if (!ca.key) {
    *problem = "the authority's key '" + key_path + "' holds no private key: " +
               openssl_reason("unreadable");
    return false;
  }
  if (X509_check_private_key(ca.cert.get(), ca.key.get()) != 1) {
    ERR_clear_error();
    ca.key.reset();
    *problem = "the authority's key '" + key_path + "' is not the key of '" + ca.dir + "/" +
               authority_cert_file + "'";
    return false;
  }
  return true;
}

bool authority_permits_host(const authority& ca, std::string_view host) {
  const std::optional<std::string> name = certificate_host(host);
  if (!name) return false;
  if (!ca.constrained) return true;
  constraints_ptr nc = constraints_of(ca.cert.get());
  x509_ptr probe(X509_new());
  if (!nc || !probe || !add_host_name(probe.get(), *name)) {
    ERR_clear_error();
    return false;
  }
  // The check reads the names from the extensions' cache, filled here.
  X509_check_purpose(probe.get(), -1, 0);
  const bool permitted = NAME_CONSTRAINTS_check(probe.get(), nc.get()) == X509_V_OK;
  ERR_clear_error();
  return permitted;
}

bool authority_permits_domain(const authority& ca, std::string_view domain) {
  if (!ca.constrained) return true;
  std::string lowered = lower_text(domain);
  if (is_ipv4(lowered) || lowered.starts_with('[')) return authority_permits_host(ca, lowered);
  // The parts from the right up to the first "*" part: every host the
  // pattern can match ends in them.
  std::string suffix;
  std::size_t end = lowered.size();
  while (end > 0) {
    if (lowered[end - 1] == '.') {
      --end;
      continue;
    }
    std::size_t start = end;
    while (start > 0 && lowered[start - 1] != '.') --start;
    const std::string part = lowered.substr(start, end - start);
    if (part.find('*') != std::string::npos) break;
    suffix = suffix.empty() ? part : part + "." + suffix;
    end = start;
  }
  return !suffix.empty() && authority_permits_host(ca, suffix);
}

x509_ptr mint_leaf(const authority& ca, std::string_view host, EVP_PKEY* leaf_key) {
  const std::optional<std::string> name = certificate_host(host);
  if (!ca.key || !name || leaf_key == nullptr || !authority_permits_host(ca, *name)) return nullptr;
  x509_ptr leaf(X509_new());
  bool ok = leaf && X509_set_version(leaf.get(), X509_VERSION_3) == 1 &&
            set_random_serial(leaf.get()) && set_validity(leaf.get(), leaf_days) &&
            X509_set_pubkey(leaf.get(), leaf_key) == 1 &&
            X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.cert.get())) == 1 &&
            (host_address(*name) || set_common_name(X509_get_subject_name(leaf.get()), *name)) &&
            add_host_name(leaf.get(), *name) &&
            add_fixed_extension(leaf.get(), ca.cert.get(), NID_basic_constraints,
                                "critical,CA:FALSE") &&
            add_fixed_extension(leaf.get(), ca.cert.get(), NID_key_usage,
                                "critical,digitalSignature") &&
            add_fixed_extension(leaf.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth") &&
            add_fixed_extension(leaf.get(), ca.cert.get(), NID_authority_key_identifier,
                                "keyid:always");
  ok = ok && X509_sign(leaf.get(), ca.key.get(), EVP_sha256()) > 0;
  if (!ok) {
    ERR_clear_error();
    return nullptr;
  }
  return leaf;
}

}  // namespace mordane
