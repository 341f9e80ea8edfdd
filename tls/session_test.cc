// tls/session_test.cc: both TLS sides over socket pairs: the browser side
// with its leaf, server-name check and ALPN, the origin side's verification
// against a test root (SSL_CERT_FILE) and every fault it must refuse, the
// first byte of a tunnel, and the byte-stream operations.
#include "tls/session.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "core/records.h"
#include "tests/support/support.h"

namespace mordane {
namespace {

constexpr int handshake_ms = 5000;

// Two connected stream sockets, closed at the end.
struct socket_pair {
  unique_fd a, b;
  socket_pair() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    a.reset(ends[0]);
    b.reset(ends[1]);
  }
};

// A certificate signed by issuer_key (self-signed when issuer is nullptr),
// built here to make the faults a real origin can have.
x509_ptr make_cert(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                   bool is_ca, long from_seconds, long to_seconds) {
  x509_ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), std::rand() + 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_seconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_seconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // An address is named as one (a 4- or 16-byte iPAddress).
  const std::optional<std::string> form = certificate_host(name);
  const std::optional<std::string> address = form ? host_address(*form) : std::nullopt;
  const std::string san = address ? "IP:" + *address : "DNS:" + name;
  const std::pair<int, std::string> extensions[] = {
      {NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, is_ca ? "critical,keyCertSign" : "critical,digitalSignature"},
      {NID_subject_alt_name, is_ca ? "" : san},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : extensions) {
    if (value.empty()) continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

// What a test origin presents: a certificate, its key, and chain certificates.
struct presented {
  x509_ptr cert;
  pkey_ptr key;
  std::vector<X509*> chain;
};

// The test root, trusted through SSL_CERT_FILE, and a second, unknown root.
class TlsSides : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the proxy: a write to a closed socket fails instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    std::string problem;
    ASSERT_TRUE(make_authority(dir.file("ca"), {}, &problem)) << problem;
    std::optional<authority> loaded = load_authority(dir.file("ca"), &problem);
    ASSERT_TRUE(loaded && load_authority_key(*loaded, &problem)) << problem;
    ca = std::move(*loaded);
    // Roots of other names: one trusted beside the authority, for chains
    // with an intermediate (the authority allows none below it), one unknown.
    root_key = new_leaf_key();
    root = make_cert("test root", root_key.get(), nullptr, root_key.get(), true, -3600, 86400);
    stranger_key = new_leaf_key();
    stranger =
        make_cert("stranger root", stranger_key.get(), nullptr, stranger_key.get(), true, -3600, 86400);
    ASSERT_TRUE(support::write_file(dir.file("trusted.pem"),
                                    support::read_file(dir.file("ca/ca.pem")) + pem_of(root.get())));
    ASSERT_TRUE(support::write_file(dir.file("stranger.pem"), pem_of(stranger.get())));
    mkdir(dir.file("no-certs").c_str(), 0700);
    setenv("SSL_CERT_FILE", dir.file("trusted.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir.file("no-certs").c_str(), 1);
    browser_ctx = browser_side_context();
    origin_ctx = origin_side_context();
    ASSERT_TRUE(browser_ctx && origin_ctx);
    leaf_key = new_leaf_key();
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  // The browser side on one end for host; the other end is returned to the test.
  tls_outcome serve_browser_side(int fd, const std::string& host) {
    const x509_ptr leaf = mint_leaf(ca, host, leaf_key.get());
    return accept_browser(browser_ctx.get(), fd, host, leaf.get(), leaf_key.get(), handshake_ms);
  }
  static std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
  }
  support::temp_dir dir;
  authority ca;
  pkey_ptr root_key, stranger_key;
  x509_ptr root, stranger;
  ssl_ctx_ptr browser_ctx;
  ssl_ctx_ptr origin_ctx;
  pkey_ptr leaf_key;
};

// A plain OpenSSL client standing for a browser: its server name (nullptr:
// none), its ALPN list, the highest version it speaks. The handshake's
// outcome as SSL_connect gave it, and the chosen protocol.
struct browser_hello {
  const char* server_name;
  std::vector<unsigned char> alpn;
  int max_version = 0;
};
struct browser_result {
  bool connected = false;
  std::string alpn;
  std::string reason;
};
browser_result connect_as_browser(int fd, const browser_hello& hello) {
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  if (hello.max_version != 0) {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), hello.max_version);
    SSL_CTX_set_security_level(ctx.get(), 0);
  }
  if (!hello.alpn.empty())
    SSL_CTX_set_alpn_protos(ctx.get(), hello.alpn.data(), static_cast<unsigned>(hello.alpn.size()));
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  if (hello.server_name != nullptr) SSL_set_tlsext_host_name(ssl, hello.server_name);
  browser_result result;
  result.connected = SSL_connect(ssl) == 1;
  if (result.connected) {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &chosen, &length);
    if (chosen != nullptr) result.alpn.assign(reinterpret_cast<const char*>(chosen), length);
    SSL_shutdown(ssl);
  } else {
    result.reason = openssl_reason("");
  }
  SSL_free(ssl);
  return result;
}

std::vector<unsigned char> alpn_list(std::initializer_list<std::string_view> names) {
  std::vector<unsigned char> list;
  for (const std::string_view name : names) {
    list.push_back(static_cast<unsigned char>(name.size()));
    list.insert(list.end(), name.begin(), name.end());
  }
  return list;
}

TEST_F(TlsSides, BothSidesCarryBytesAndCloseCleanly) {
  for (const char* host : {"www.example.test", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    socket_pair pair;
    tls_outcome served;
    std::thread server([&] { served = serve_browser_side(pair.a.get(), host); });
    tls_outcome client = connect_origin(origin_ctx.get(), pair.b.get(), host, handshake_ms);
    server.join();
    ASSERT_TRUE(client.session) << client.problem;
    ASSERT_TRUE(served.session) << served.problem;
    EXPECT_EQ(negotiated_protocol(*client.session), "http/1.1");
    EXPECT_EQ(negotiated_protocol(*served.session), "http/1.1");

    // Through the table of operations, as the per-request loop uses it.
    const stream_ops& ops = tls_stream_ops;
    void* browser = served.session.get();
    void* origin = client.session.get();
    const int browser_fd = pair.a.get();
    const int origin_fd = pair.b.get();
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const long size = static_cast<long>(request.size());
    ASSERT_EQ(ops.write(origin_fd, origin, request.data(), request.size()), size);
    char buffer[64];
    // A read of a few bytes leaves the rest of the record inside: pending
    // says so, while a poll of the socket would wait for nothing.
    ASSERT_EQ(ops.read(browser_fd, browser, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "GET ");
    EXPECT_EQ(ops.pending(browser_fd, browser), request.size() - 4);
    EXPECT_FALSE(support::readable_within(browser_fd, 0));
    ASSERT_EQ(ops.read(browser_fd, browser, buffer, sizeof buffer), size - 4);
    EXPECT_EQ(ops.pending(browser_fd, browser), 0u);
    EXPECT_EQ(ops.events(browser_fd, browser, POLLIN), POLLIN);
    // close_notify one way, then the socket closed without one the other way.
    EXPECT_EQ(ops.shutdown_write(origin_fd, origin), 0);
    EXPECT_EQ(ops.read(browser_fd, browser, buffer, sizeof buffer), 0);
    pair.a.reset();
    EXPECT_EQ(ops.read(origin_fd, origin, buffer, sizeof buffer), 0);
  }
}

TEST_F(TlsSides, BrowserSideChecksTheServerNameAndOffersOnlyHttp11) {
  struct hello_case {
    const char* what;
    browser_hello hello;
    bool accepted;
    const char* alpn;
    const char* client_reason;  // a piece of what the client hears, when refused
  };
  const hello_case cases[] = {
      {"the tunnel's host", {"www.example.test", alpn_list({"h2", "http/1.1"})}, true, "http/1.1", ""},
      {"the host in capitals", {"WWW.example.TEST", {}}, true, "", ""},
      {"no server name", {nullptr, alpn_list({"http/1.1"})}, true, "http/1.1", ""},
      {"h2 only", {"www.example.test", alpn_list({"h2"})}, true, "", ""},
      {"another host", {"other.example.test", {}}, false, "", "unrecognized name"},
      {"TLS 1.1", {"www.example.test", {}, TLS1_1_VERSION}, false, "", ""},
  };
  for (const hello_case& c : cases) {
    SCOPED_TRACE(c.what);
    socket_pair pair;
    tls_outcome served;
    std::thread server([&] { served = serve_browser_side(pair.a.get(), "www.example.test"); });
    const browser_result browser = connect_as_browser(pair.b.get(), c.hello);
    server.join();
    EXPECT_EQ(browser.connected, c.accepted) << browser.reason;
    EXPECT_EQ(served.session != nullptr, c.accepted) << served.problem;
    if (c.accepted) {
      EXPECT_EQ(browser.alpn, c.alpn);
    } else {
      EXPECT_FALSE(served.problem.empty());
      EXPECT_NE(browser.reason.find(c.client_reason), std::string::npos) << browser.reason;
      EXPECT_FALSE(served.leaf_refused);
    }
  }
  // The refused name is named in the problem.
  socket_pair pair;
  tls_outcome served;
  std::thread server([&] { served = serve_browser_side(pair.a.get(), "www.example.test"); });
  connect_as_browser(pair.b.get(), {"other.example.test", {}});
  server.join();
  EXPECT_NE(served.problem.find("'other.example.test' in a tunnel to www.example.test"),
            std::string::npos)
      << served.problem;
}

TEST_F(TlsSides, BrowserThatDistrustsTheLeafIsToldApart) {
  // A client that verifies against another root, as a browser without the
  // authority installed does, and says so with its alert.
  setenv("SSL_CERT_FILE", dir.file("stranger.pem").c_str(), 1);
  const ssl_ctx_ptr distrusting = origin_side_context();
  socket_pair pair;
  tls_outcome served;
  std::thread server([&] { served = serve_browser_side(pair.a.get(), "www.example.test"); });
  const tls_outcome browser =
      connect_origin(distrusting.get(), pair.b.get(), "www.example.test", handshake_ms);
  server.join();
  EXPECT_FALSE(browser.session);
  EXPECT_FALSE(served.session);
  EXPECT_TRUE(served.leaf_refused) << served.problem;
  EXPECT_NE(served.problem.find("unknown ca"), std::string::npos) << served.problem;
}

TEST_F(TlsSides, OriginSideRefusesEveryFaultInOpenSslsWords) {
  const pkey_ptr key = new_leaf_key();
  const pkey_ptr intermediate_key = new_leaf_key();
  const x509_ptr intermediate =
      make_cert("intermediate", intermediate_key.get(), root.get(), root_key.get(), true, -3600,
                86400);
  struct fault {
    const char* what;
    std::function<presented()> present;
    int max_version;           // of the origin; 0: any
    bool asks_client_cert;
    const char* reason;        // nullptr: the connection is made
    const char* host = "www.example.test";  // what the proxy connects to
  };
  auto leaf = [&](const std::string& name, X509* issuer, EVP_PKEY* issuer_key, long from, long to,
                  std::vector<X509*> chain = {}) {
    return [&, name, issuer, issuer_key, from, to, chain] {
      return presented{make_cert(name, key.get(), issuer, issuer_key, false, from, to),
                       pkey_ptr(EVP_PKEY_dup(key.get())), chain};
    };
  };
  const fault faults[] = {
      {"a good chain", leaf("www.example.test", ca.cert.get(), ca.key.get(), -60, 86400), 0, false,
       nullptr},
      {"through an intermediate",
       leaf("www.example.test", intermediate.get(), intermediate_key.get(), -60, 86400,
            {intermediate.get()}),
       0, false, nullptr},
      {"expired", leaf("www.example.test", ca.cert.get(), ca.key.get(), -7200, -3600), 0, false,
       "certificate has expired"},
      {"not yet valid", leaf("www.example.test", ca.cert.get(), ca.key.get(), 3600, 7200), 0,
       false, "certificate is not yet valid"},
      {"wrong name", leaf("other.example.test", ca.cert.get(), ca.key.get(), -60, 86400), 0, false,
       "hostname mismatch"},
      {"partial wildcard", leaf("w*.example.test", ca.cert.get(), ca.key.get(), -60, 86400), 0,
       false, "hostname mismatch"},
      {"unknown root", leaf("www.example.test", stranger.get(), stranger_key.get(), -60, 86400),
       0, false, "unable to get local issuer certificate"},
      {"self-signed", leaf("www.example.test", nullptr, key.get(), -60, 86400), 0, false,
       "self-signed certificate"},
      {"missing intermediate",
       leaf("www.example.test", intermediate.get(), intermediate_key.get(), -60, 86400), 0, false,
       "unable to get local issuer certificate"},
      {"asks for a client certificate",
       leaf("www.example.test", ca.cert.get(), ca.key.get(), -60, 86400), 0, true,
       "the server asks for a client certificate"},
      {"TLS 1.1 only", leaf("www.example.test", ca.cert.get(), ca.key.get(), -60, 86400),
       TLS1_1_VERSION, false, ""},
      {"an IPv6 address", leaf("[::1]", ca.cert.get(), ca.key.get(), -60, 86400), 0, false,
       nullptr, "[::1]"},
      {"another IPv6 address", leaf("[::2]", ca.cert.get(), ca.key.get(), -60, 86400), 0, false,
       "ip address mismatch", "[::1]"},
      {"the IPv4 loopback for the IPv6 one",
       leaf("127.0.0.1", ca.cert.get(), ca.key.get(), -60, 86400), 0, false, "ip address mismatch",
       "[::1]"},
      {"a name for an address", leaf("localhost", ca.cert.get(), ca.key.get(), -60, 86400), 0,
       false, "ip address mismatch", "[::1]"},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    presented origin = f.present();
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), origin.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), origin.key.get());
    for (X509* extra : origin.chain) SSL_CTX_add1_chain_cert(ctx.get(), extra);
    if (f.max_version != 0) {
      SSL_CTX_set_security_level(ctx.get(), 0);
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx.get(), f.max_version);
    }
    if (f.asks_client_cert) SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    socket_pair pair;
    bool origin_done = false;
    std::thread server([&] {
      SSL* ssl = SSL_new(ctx.get());
      SSL_set_fd(ssl, pair.a.get());
      origin_done = SSL_accept(ssl) == 1;
      if (origin_done) {
        // What a request would carry reaches the origin only after a good handshake.
        char byte;
        origin_done = SSL_read(ssl, &byte, 1) == 1;
      }
      SSL_free(ssl);
      ERR_clear_error();
      shutdown(pair.a.get(), SHUT_RDWR);
    });
    tls_outcome client = connect_origin(origin_ctx.get(), pair.b.get(), f.host, handshake_ms);
    if (client.session) tls_stream_ops.write(pair.b.get(), client.session.get(), "x", 1);
    shutdown(pair.b.get(), SHUT_RDWR);
    server.join();
    if (f.reason == nullptr) {
      EXPECT_TRUE(client.session) << client.problem;
      EXPECT_TRUE(origin_done);
      continue;
    }
    EXPECT_FALSE(client.session);
    EXPECT_FALSE(origin_done);
    EXPECT_FALSE(client.problem.empty());
    std::string lowered = client.problem;
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lowered.find(f.reason), std::string::npos) << client.problem;
  }
}

// A later connection of the same key resumes the session the one before it
// got (its ticket comes after the handshake, with the first bytes read, and
// stays good after the connection is freed); a session is never offered
// under another key, even to a server that would take it back; a server
// that does not take it back gets a full handshake, verified as the first:
// one whose certificate fails is refused as on a first connection.
TEST_F(TlsSides, OriginSideResumesOnlyUnderTheSameKeyAndStillVerifies) {
  // One connection to a server of server_ctx (the browser side of a context
  // stands for an origin: it writes a byte, which brings the ticket along);
  // whether it resumed.
  auto connect = [&](SSL_CTX* server_ctx, const std::string& host, const std::string& key) {
    socket_pair pair;
    tls_outcome served;
    std::thread server([&] {
      const x509_ptr leaf = mint_leaf(ca, host, leaf_key.get());
      served =
          accept_browser(server_ctx, pair.a.get(), host, leaf.get(), leaf_key.get(), handshake_ms);
      if (served.session) tls_stream_ops.write(pair.a.get(), served.session.get(), "y", 1);
    });
    const tls_outcome client =
        connect_origin(origin_ctx.get(), pair.b.get(), host, handshake_ms, key);
    char byte = 0;
    const bool carried =
        client.session && tls_stream_ops.read(pair.b.get(), client.session.get(), &byte, 1) == 1;
    server.join();
    EXPECT_TRUE(carried) << host << ": " << client.problem;
    return carried && session_resumed(*client.session);
  };
  const ssl_ctx_ptr other_server = browser_side_context();
  struct step {
    const char* what;
    SSL_CTX* server;
    const char* host;
    const char* key;
    bool resumed;
  };
  const step steps[] = {
      {"a first connection", browser_ctx.get(), "www.example.test", "www:443 direct", false},
      {"the same key again", browser_ctx.get(), "www.example.test", "www:443 direct", true},
      {"and again", browser_ctx.get(), "www.example.test", "www:443 direct", true},
      {"another route, same server", browser_ctx.get(), "www.example.test", "www:443 socks", false},
      {"another port, same server", browser_ctx.get(), "www.example.test", "www:8443 direct", false},
      {"another host, same server", browser_ctx.get(), "127.0.0.1", "127.0.0.1:443 direct", false},
      {"no key", browser_ctx.get(), "127.0.0.1", "", false},
      {"no key again", browser_ctx.get(), "127.0.0.1", "", false},
      {"a server that does not know the session", other_server.get(), "www.example.test",
       "www:443 direct", false},
      {"that server's own session", other_server.get(), "www.example.test", "www:443 direct",
       true},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(connect(s.server, s.host, s.key), s.resumed);
  }

  // The store is bounded: the least recently stored key goes first.
  const std::string last = "filler " + std::to_string(kept_origin_sessions - 1);
  for (std::size_t i = 0; i < kept_origin_sessions; ++i)
    connect(browser_ctx.get(), "127.0.0.1", "filler " + std::to_string(i));
  EXPECT_TRUE(connect(browser_ctx.get(), "127.0.0.1", last));
  EXPECT_FALSE(connect(other_server.get(), "www.example.test", "www:443 direct"));

  // A server whose certificate is of an unknown root, while the store holds
  // a resumable session for its host and key: refused as on a first
  // connection, and nothing read by it.
  EXPECT_TRUE(connect(other_server.get(), "www.example.test", "www:443 direct"));
  ssl_ctx_ptr impostor(SSL_CTX_new(TLS_server_method()));
  const x509_ptr cert = make_cert("www.example.test", leaf_key.get(), stranger.get(),
                                  stranger_key.get(), false, -60, 86400);
  SSL_CTX_use_certificate(impostor.get(), cert.get());
  SSL_CTX_use_PrivateKey(impostor.get(), leaf_key.get());
  socket_pair pair;
  bool impostor_read = false;
  std::thread server([&] {
    SSL* ssl = SSL_new(impostor.get());
    SSL_set_fd(ssl, pair.a.get());
    char byte;
    impostor_read = SSL_accept(ssl) == 1 && SSL_read(ssl, &byte, 1) == 1;
    SSL_free(ssl);
    ERR_clear_error();
    shutdown(pair.a.get(), SHUT_RDWR);
  });
  const tls_outcome client = connect_origin(origin_ctx.get(), pair.b.get(), "www.example.test",
                                            handshake_ms, "www:443 direct");
  if (client.session) tls_stream_ops.write(pair.b.get(), client.session.get(), "x", 1);
  shutdown(pair.b.get(), SHUT_RDWR);
  server.join();
  EXPECT_FALSE(client.session);
  EXPECT_FALSE(impostor_read);
  EXPECT_NE(client.problem.find("unable to get local issuer certificate"), std::string::npos)
      << client.problem;
}

TEST(FirstBytes, TellATlsHelloFromAnythingElse) {
  struct first_case {
    const char* what;
    std::string sent;
    bool close_after;
    first_bytes expected;
  };
  const first_case cases[] = {
      {"a TLS handshake record", std::string("\x16\x03\x01\x02\x00", 5), false,
       first_bytes::tls_handshake},
      {"plain http", "GET / HTTP/1.1\r\n", false, first_bytes::not_tls},
      {"a TLS alert record", std::string("\x15\x03\x03", 3), false, first_bytes::not_tls},
      {"nothing, then the end", "", true, first_bytes::closed},
      {"nothing at all", "", false, first_bytes::timed_out},
  };
  for (const first_case& c : cases) {
    SCOPED_TRACE(c.what);
    socket_pair pair;
    if (!c.sent.empty()) {
      ASSERT_EQ(write(pair.b.get(), c.sent.data(), c.sent.size()),
                static_cast<ssize_t>(c.sent.size()));
    }
    if (c.close_after) pair.b.reset();
    EXPECT_EQ(peek_first_bytes(pair.a.get(), 200), c.expected);
    // The byte is only looked at: it is still there for the handshake.
    if (!c.sent.empty()) {
      char byte = 0;
      ASSERT_EQ(read(pair.a.get(), &byte, 1), 1);
      EXPECT_EQ(byte, c.sent[0]);
    }
  }
}

}  // namespace
}  // namespace mordane
