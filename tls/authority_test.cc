// tls/authority_test.cc: --make-ca's files, the refusals of load_authority,
// the name constraints, and the leaves with their chain to ca.pem.
#include "tls/authority.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "tests/support/support.h"

namespace mordane {
namespace {

using support::read_file;
using support::temp_dir;
using support::write_file;

mode_t mode_of(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// An authority made in a fresh folder of dir, loaded with its key.
authority made(const temp_dir& dir, const std::vector<std::string>& domains,
               const char* name = "ca") {
  std::string problem;
  const std::string folder = dir.file(name);
  EXPECT_TRUE(make_authority(folder, domains, &problem)) << problem;
  std::optional<authority> ca = load_authority(folder, &problem);
  EXPECT_TRUE(ca) << problem;
  if (!ca) return authority{};
  EXPECT_FALSE(ca->key);  // read only when asked for
  EXPECT_TRUE(load_authority_key(*ca, &problem)) << problem;
  return std::move(*ca);
}

// X509_verify_cert of leaf for a TLS server named host, trusting only ca.pem:
// X509_V_OK or the verifier's error.
int verify_leaf(const authority& ca, X509* leaf, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.cert.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (const std::optional<std::string> address = host_address(host))
    X509_VERIFY_PARAM_set1_ip_asc(param, address->c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  const int ok = X509_verify_cert(ctx);
  const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return error;
}

TEST(CertificateHost, NamesAndAddressesInTheFormTheyAreSignedFor) {
  struct host_case {
    const char* host;
    const char* form;     // nullptr: no certificate can name it
    const char* address;  // host_address of the form; nullptr: a DNS name
  };
  const host_case cases[] = {
      {"WWW.Example.Test.", "www.example.test", nullptr},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"[::1]", "[::1]", "::1"},
      {"::1", "[::1]", "::1"},
      {"[2001:DB8:0:0::1]", "[2001:db8::1]", "2001:db8::1"},
      {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
      {"[::1]:443", nullptr, nullptr},
      {"[::1", nullptr, nullptr},
      {"[fe80::1%eth0]", nullptr, nullptr},
      {"[127.0.0.1]", nullptr, nullptr},
      {"[example.test]", nullptr, nullptr},
      {"2001:db8::1::2", nullptr, nullptr},
  };
  for (const host_case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<std::string> form = certificate_host(c.host);
    ASSERT_EQ(form.has_value(), c.form != nullptr);
    if (!form) continue;
    EXPECT_EQ(*form, c.form);
    const std::optional<std::string> address = host_address(*form);
    ASSERT_EQ(address.has_value(), c.address != nullptr);
    if (address) {
      EXPECT_EQ(*address, c.address);
    }
  }
}

TEST(MakeAuthority, CreatesPrivateFilesOnceAndNeverOverwrites) {
  temp_dir dir;
  const std::string folder = dir.file("ca");
  std::string problem;
  const std::optional<made_authority> result = make_authority(folder, {"example.test"}, &problem);
  ASSERT_TRUE(result) << problem;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder + "/ca.key"), 0600u);
  EXPECT_EQ(mode_of(folder + "/ca.pem"), 0644u);
  EXPECT_EQ(result->cert_path, folder + "/ca.pem");
  EXPECT_NE(read_file(folder + "/ca.key").find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(result->fingerprint.size(), 32u * 3 - 1);  // 32 bytes, "AB:" each

  const std::string key_before = read_file(folder + "/ca.key");
  const std::string cert_before = read_file(folder + "/ca.pem");
  EXPECT_FALSE(make_authority(folder, {}, &problem));
  EXPECT_NE(problem.find("never overwritten"), std::string::npos) << problem;
  // Only one of the two files there is refused too.
  ASSERT_EQ(unlink((folder + "/ca.pem").c_str()), 0);
  EXPECT_FALSE(make_authority(folder, {}, &problem));
  EXPECT_EQ(read_file(folder + "/ca.key"), key_before);
  ASSERT_TRUE(write_file(folder + "/ca.pem", cert_before));

  const std::optional<authority> ca = load_authority(folder, &problem);
  ASSERT_TRUE(ca) << problem;
  EXPECT_EQ(ca->fingerprint, result->fingerprint);
  EXPECT_TRUE(ca->constrained);
}

TEST(MakeAuthority, RefusesWhatIsNoDomain) {
  temp_dir dir;
  for (const char* domain : {"*.example.test", "a..b", "exa mple.test", "10.0.0.0/33", "",
                             "2001:db8::/129", "[::1", "[::1]/x", "2001:db8::1::2", "[1.2.3.4]"}) {
    SCOPED_TRACE(domain);
    std::string problem;
    EXPECT_FALSE(make_authority(dir.file("ca"), {domain}, &problem));
    EXPECT_NE(problem.find(domain), std::string::npos) << problem;
    EXPECT_NE(access(dir.file("ca/ca.key").c_str(), F_OK), 0);
  }
}

TEST(LoadAuthority, RefusesKeysAndFilesThatCannotBeTrusted) {
  temp_dir dir;
  made(dir, {});
  made(dir, {}, "other");
  const std::string key = dir.file("ca/ca.key");
  const std::string cert = dir.file("ca/ca.pem");
  const std::string key_text = read_file(key);
  const std::string cert_text = read_file(cert);
  struct refusal {
    const char* what;
    void (*spoil)(const temp_dir& dir);
    const char* problem;  // a piece of the message
  };
  const refusal cases[] = {
      {"key readable by group", [](const temp_dir& d) { chmod(d.file("ca/ca.key").c_str(), 0640); },
       "open to group or others (mode 0640)"},
      {"key readable by others", [](const temp_dir& d) { chmod(d.file("ca/ca.key").c_str(), 0604); },
       "open to group or others (mode 0604)"},
      {"key writable by group", [](const temp_dir& d) { chmod(d.file("ca/ca.key").c_str(), 0620); },
       "open to group or others"},
      {"key of another user",
       [](const temp_dir& d) { ASSERT_EQ(chown(d.file("ca/ca.key").c_str(), 65534, 65534), 0); },
       "not owned by the user"},
      {"key missing", [](const temp_dir& d) { unlink(d.file("ca/ca.key").c_str()); },
       "can't read the authority's key"},
      {"key a link",
       [](const temp_dir& d) {
         unlink(d.file("ca/ca.key").c_str());
         ASSERT_EQ(symlink(d.file("other/ca.key").c_str(), d.file("ca/ca.key").c_str()), 0);
       },
       "can't read the authority's key"},
      {"key not a key", [](const temp_dir& d) { write_file(d.file("ca/ca.key"), "junk\n"); },
       "holds no private key"},
      {"key of another authority",
       [](const temp_dir& d) { write_file(d.file("ca/ca.key"), read_file(d.file("other/ca.key"))); },
       "is not the key of"},
      {"certificate missing", [](const temp_dir& d) { unlink(d.file("ca/ca.pem").c_str()); },
       "can't read the authority's certificate"},
      {"certificate not one", [](const temp_dir& d) { write_file(d.file("ca/ca.pem"), "junk\n"); },
       "holds no certificate"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root can give a file to another user.
    if (geteuid() != 0 && std::string_view(c.what) == "key of another user") continue;
    c.spoil(dir);
    std::string problem;
    std::optional<authority> ca = load_authority(dir.file("ca"), &problem);
    EXPECT_FALSE(ca && load_authority_key(*ca, &problem));
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    // Every message names the file it is about.
    EXPECT_NE(problem.find(dir.file("ca/ca.")), std::string::npos) << problem;
    unlink(key.c_str());
    ASSERT_TRUE(write_file(key, key_text));
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    ASSERT_TRUE(write_file(cert, cert_text));
    std::string fine;
    std::optional<authority> ca_again = load_authority(dir.file("ca"), &fine);
    ASSERT_TRUE(ca_again && load_authority_key(*ca_again, &fine)) << fine;
  }
}

TEST(NameConstraints, PermitOnlyTheListedNames) {
  temp_dir dir;
  const authority ca =
      made(dir, {"example.test", "127.0.0.1", "10.1.0.0/16", "[2001:db8::]/32", "::1"});
  const authority dns_only = made(dir, {"example.test"}, "dns");
  const authority ipv4_only = made(dir, {"127.0.0.1"}, "ipv4");
  const authority ipv6_only = made(dir, {"2001:db8::/32"}, "ipv6");
  const authority open = made(dir, {}, "open");
  EXPECT_FALSE(open.constrained);
  struct host_case {
    const char* host;
    bool constrained, dns_only, ipv4_only, ipv6_only, open;
  };
  const host_case hosts[] = {
      {"example.test", true, true, false, false, true},
      {"www.EXAMPLE.test", true, true, false, false, true},
      {"badexample.test", false, false, false, false, true},
      {"other.test", false, false, false, false, true},
      {"127.0.0.1", true, false, true, false, true},
      {"10.1.200.3", true, false, false, false, true},
      {"10.2.0.1", false, false, false, false, true},
      {"*.example.test", false, false, false, false, false},
      {"[2001:db8:5::1]", true, false, false, true, true},
      {"[2001:DB8::]", true, false, false, true, true},
      {"[2001:db9::1]", false, false, false, false, true},
      {"[::1]", true, false, false, false, true},
      {"[::2]", false, false, false, false, true},
      // The same address written as IPv6 is another name.
      {"[::ffff:127.0.0.1]", false, false, false, false, true},
  };
  for (const host_case& c : hosts) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(authority_permits_host(ca, c.host), c.constrained);
    EXPECT_EQ(authority_permits_host(dns_only, c.host), c.dns_only);
    EXPECT_EQ(authority_permits_host(ipv4_only, c.host), c.ipv4_only);
    EXPECT_EQ(authority_permits_host(ipv6_only, c.host), c.ipv6_only);
    EXPECT_EQ(authority_permits_host(open, c.host), c.open);
  }
  struct domain_case {
    const char* domain;
    bool permitted;  // by ca
  };
  const domain_case domains[] = {
      {"example.test", true},     {"*.example.test", true}, {"a*b.www.example.test", true},
      {"ads.*", false},           {"", false},              {"test", false},
      {"127.0.0.1", true},        {"10.2.0.1", false},      {"..example.test.", true},
      {"[2001:db8::7]", true},    {"[2001:db9::7]", false}, {"[::1]", true},
      {"[::1", false},
  };
  for (const domain_case& c : domains) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(authority_permits_domain(ca, c.domain), c.permitted);
    EXPECT_TRUE(authority_permits_domain(open, c.domain));
  }
}

TEST(MintLeaf, CarriesTheHostAndChainsToTheAuthority) {
  temp_dir dir;
  const authority ca = made(dir, {"example.test", "127.0.0.1", "2001:db8::/32"});
  const pkey_ptr key = new_leaf_key();
  ASSERT_TRUE(key);
  for (const char* host : {"www.example.test", "127.0.0.1", "[2001:db8::1]"}) {
    SCOPED_TRACE(host);
    const std::time_t now = std::time(nullptr);
    const x509_ptr leaf = mint_leaf(ca, host, key.get());
    ASSERT_TRUE(leaf);
    EXPECT_EQ(verify_leaf(ca, leaf.get(), host), X509_V_OK);
    // Another name, and the same leaf for a host it does not carry.
    EXPECT_NE(verify_leaf(ca, leaf.get(), "example.test"), X509_V_OK);

    EXPECT_EQ(X509_get_version(leaf.get()), X509_VERSION_3);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key.get()), 1);
    const std::optional<std::string> address = host_address(host);
    if (address) {
      EXPECT_EQ(X509_check_ip_asc(leaf.get(), address->c_str(), 0), 1);
      // An address leaf has no subject; its one name is an iPAddress of 4
      // or 16 bytes, in a critical extension.
      EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(leaf.get())), 0);
      int critical = -1;
      GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, &critical, nullptr));
      ASSERT_NE(names, nullptr);
      EXPECT_EQ(critical, 1);
      ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
      EXPECT_EQ(name->type, GEN_IPADD);
      if (name->type == GEN_IPADD) {
        const int bytes = address->find(':') != std::string::npos ? 16 : 4;
        EXPECT_EQ(ASN1_STRING_length(name->d.iPAddress), bytes);
      }
      GENERAL_NAMES_free(names);
    } else {
      EXPECT_EQ(X509_check_host(leaf.get(), host, 0, 0, nullptr), 1);
    }
    EXPECT_NE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_SERVER, 0u);
    EXPECT_EQ(X509_check_ca(leaf.get()), 0);
    // From an hour ago for 30 days.
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(leaf.get())), 1);
    EXPECT_NEAR(days * 86400.0 + seconds, -3600.0, 5.0);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf.get()),
                             X509_get0_notAfter(leaf.get())),
              1);
    EXPECT_NEAR(days * 86400.0 + seconds, 30 * 86400.0 + 3600.0, 5.0);
    EXPECT_GE(std::time(nullptr), now);
  }
  // An IP name only for an address: a DNS name never turns into one.
  const x509_ptr name_leaf = mint_leaf(ca, "example.test", key.get());
  ASSERT_TRUE(name_leaf);
  EXPECT_EQ(X509_check_ip_asc(name_leaf.get(), "127.0.0.1", 0), 0);
}

TEST(MintLeaf, SerialsAreRandomAndNamesOutsideTheConstraintsRefused) {
  temp_dir dir;
  const authority ca = made(dir, {"example.test"});
  const pkey_ptr key = new_leaf_key();
  const x509_ptr a = mint_leaf(ca, "example.test", key.get());
  const x509_ptr b = mint_leaf(ca, "example.test", key.get());
  ASSERT_TRUE(a && b);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
  for (const char* host :
       {"other.test", "127.0.0.1", "[::1]", "*.example.test", "", "a b.example.test"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(mint_leaf(ca, host, key.get()));
  }
  // Without its key (every process but the certificate process) nothing is signed.
  authority public_only = made(dir, {}, "public");
  public_only.key.reset();
  EXPECT_FALSE(mint_leaf(public_only, "example.test", key.get()));
}

}  // namespace
}  // namespace mordane
