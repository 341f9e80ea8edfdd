// tests/e2e_tunnel_test.cc: inspected https tunnels through the built
// programs, with curl, Chromium and Firefox as the browser (trusting the
// local authority as --make-ca says to install it, or not) and an
// https origin on loopback under a test root (SSL_CERT_FILE of the proxy)
// that answers each request with what it received: the rewriting, cookies
// and rules of http applied inside, a blocked path or host answered inside,
// the tunnels left alone, the origin faults refused with the 502 page before
// any request reaches it, and the protocol edges.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "http/parsers.h"
#include "tests/support/browser.h"
#include "tests/support/filters_support.h"
#include "tests/support/harness.h"
#include "tests/support/load_support.h"

namespace mordane::e2e {
namespace {

// The origin: Python's http.server over TLS, answering GET and POST with the
// request line, the header and the body's length as it received them and
// whether its TLS session was resumed, and a Set-Cookie; every request line also goes to DIR/received, and with its
// header to DIR/received.headers. argv: where it listens (a port on
// 127.0.0.1, or ADDRESS:PORT,ADDRESS:PORT... for several origins, an IPv6
// ADDRESS written bare), its
// certificate and key, DIR/received, and optionally a folder of pages: a GET
// of /page/NAME gets the file NAME from it (an image when it ends in .gif),
// with the cookie pagePORT=1, named after the origin's port.
constexpr const char* origin_script = R"(
import base64, hashlib, http.server, os, socket, ssl, sys, threading
pages = sys.argv[5] if len(sys.argv) > 5 else None
class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, body_length):
        with open(sys.argv[4], "a") as log:
            log.write("%s %s\n" % (self.command, self.path))
        with open(sys.argv[4] + ".headers", "a") as log:
            log.write("%s %s\n%s" % (self.command, self.path, self.headers))
        name = self.path.split("?")[0][len("/page/"):]
        page = os.path.join(pages, name) if pages and self.path.startswith("/page/") else None
        if page and "/" not in name and os.path.isfile(page):
            with open(page, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "image/gif" if name.endswith(".gif") else "text/html")
            self.send_header("Set-Cookie", "page%d=1; Path=/" % self.server.server_port)
        else:
            body = ("%s %s\n%sbody %d\nresumed %s\n" % (
                self.command, self.path, self.headers, body_length,
                "yes" if self.connection.session_reused else "no")).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Set-Cookie", "session=42; Path=/")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.headers.get("Upgrade", "").lower() == "websocket":
            # Switched protocols: every byte that comes goes back, or on
            # /ws-frames every message, as a browser's websocket needs.
            key = self.headers.get("Sec-WebSocket-Key", "") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept",
                             base64.b64encode(hashlib.sha1(key.encode()).digest()).decode())
            self.end_headers()
            self.wfile.flush()
            if self.path == "/ws-frames":
                try:
                    self.echo_frames()
                except (EOFError, OSError):
                    pass
            while self.path != "/ws-frames":
                data = self.connection.recv(65536)
                if not data:
                    break
                self.connection.sendall(data)
            self.close_connection = True
            return
        self.answer(0)
    def echo_frames(self):
        def take(n):
            data = b""
            while len(data) < n:
                piece = self.connection.recv(n - len(data))
                if not piece:
                    raise EOFError
                data += piece
            return data
        while True:
            first, second = take(2)
            length = second & 0x7f
            if length >= 126:
                length = int.from_bytes(take(2 if length == 126 else 8), "big")
            mask = take(4) if second & 0x80 else bytes(4)
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(take(length)))
            if first & 0x0f == 8:  # close
                self.connection.sendall(bytes([0x88, 0]))
                raise EOFError
            size = (bytes([length]) if length < 126 else bytes([126]) + length.to_bytes(2, "big")
                    if length < 65536 else bytes([127]) + length.to_bytes(8, "big"))
            self.connection.sendall(bytes([first]) + size + payload)
    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            length = 0
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                length += len(self.rfile.read(size))
                self.rfile.readline()
        else:
            length = len(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        self.answer(length)
    def log_message(self, *args):
        pass
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
for where in sys.argv[1].split(","):
    address, _, port = where.rpartition(":")
    http.server.ThreadingHTTPServer.address_family = (
        socket.AF_INET6 if ":" in address else socket.AF_INET)
    server = http.server.ThreadingHTTPServer((address or "127.0.0.1", int(port)), Echo)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Event().wait()
)";

// Origins with one fault each, all in one Python process: argv is the test
// root's certificate and key, the file each request line goes to, then
// FAULT=PORT pairs. Each origin builds its own certificates: an expired leaf,
// a leaf for another name, one under an unknown root, a self-signed one, a
// leaf under an intermediate it does not send, and a good leaf behind a
// server that asks for a client certificate or speaks TLS 1.1 at most.
constexpr const char* fault_origins_script = R"(
import datetime, http.server, ipaddress, os, ssl, sys, tempfile, threading
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
root_cert = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
root_key = serialization.load_pem_private_key(open(sys.argv[2], "rb").read(), None)
received = sys.argv[3]
now = datetime.datetime.now(datetime.timezone.utc)
day = datetime.timedelta(days=1)
def make(name, key, issuer_cert, issuer_key, ca=False, san=None, start=-1, end=1):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    b = (x509.CertificateBuilder().subject_name(subject)
         .issuer_name(issuer_cert.subject if issuer_cert is not None else subject)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now + start * day).not_valid_after(now + end * day)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if san is not None:
        b = b.add_extension(x509.SubjectAlternativeName([san]), critical=False)
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    return b.sign(issuer_key if issuer_key is not None else key, hashes.SHA256())
def new_key():
    return ec.generate_private_key(ec.SECP256R1())
address = x509.IPAddress(ipaddress.ip_address("127.0.0.1"))
def chain_for(fault):
    key = new_key()
    if fault == "expired":
        return key, [make("127.0.0.1", key, root_cert, root_key, san=address, start=-3, end=-2)]
    if fault == "wrong-name":
        return key, [make("other.example.test", key, root_cert, root_key,
                          san=x509.DNSName("other.example.test"))]
    if fault == "unknown-root":
        stranger_key = new_key()
        stranger = make("stranger", stranger_key, None, None, ca=True)
        return key, [make("127.0.0.1", key, stranger, stranger_key, san=address)]
    if fault == "self-signed":
        return key, [make("127.0.0.1", key, None, None, san=address)]
    if fault == "missing-intermediate":
        middle_key = new_key()
        middle = make("intermediate", middle_key, root_cert, root_key, ca=True)
        return key, [make("127.0.0.1", key, middle, middle_key, san=address)]
    return key, [make("127.0.0.1", key, root_cert, root_key, san=address)]
class Record(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(received, "a") as log:
            log.write("%s %s\n" % (self.server.fault, self.path))
        self.send_response(200)
        self.send_header("Content-Length", "3")
        self.end_headers()
        self.wfile.write(b"ok\n")
    def log_message(self, *args):
        pass
folder = tempfile.mkdtemp()
for pair in sys.argv[4:]:
    fault, port = pair.split("=")
    key, chain = chain_for(fault)
    pem = os.path.join(folder, fault + ".pem")
    with open(pem, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
        for c in chain:
            f.write(c.public_bytes(serialization.Encoding.PEM))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem)
    if fault == "client-certificate":
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(sys.argv[1])
    if fault == "tls1.1":
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Record)
    server.fault = fault
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
)";

class InspectedTunnel : public ProxyTest {
 protected:
  void SetUp() override {
    // The local authority, for the origin's addresses only.
    const run_result made = run_to_completion(
        {.path = mordane_bin, .argv = {mordane_bin, "--make-ca", ca_dir(), "127.0.0.1", "::1"}},
        dir);
    ASSERT_EQ(made.status, 0) << made.err;
    made_ca_text = made.out;
    // The test root and the origin's certificate for 127.0.0.1 under it, and
    // a root nobody trusts with another one.
    for (const std::string root : {"root", "stranger"}) {
      ASSERT_EQ(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-keyout", dir.file(root + ".key"), "-out",
                         dir.file(root + ".pem"), "-days", "2", "-subj", "/CN=" + root,
                         "-addext", "basicConstraints=critical,CA:TRUE"}),
                0);
    }
    ASSERT_TRUE(write_file(dir.file("origin.ext"), "subjectAltName=IP:127.0.0.1,IP:127.0.0.3,IP:::1\n"
                                                   "extendedKeyUsage=serverAuth\n"));
    ASSERT_EQ(openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", dir.file("origin.key"), "-out", dir.file("origin.csr"), "-subj",
                       "/CN=127.0.0.1"}),
              0);
    ASSERT_TRUE(write_file(dir.file("origin.py"), origin_script));
    setenv("SSL_CERT_FILE", dir.file("root.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    ProxyTest::TearDown();
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  int openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run_to_completion({.argv = argv}, dir);
    if (r.status != 0) ADD_FAILURE() << r.err;
    return r.status;
  }
  // Signs the origin's certificate with root (valid from the days given).
  void sign_origin(const std::string& root) {
    ASSERT_EQ(openssl({"x509", "-req", "-in", dir.file("origin.csr"), "-CA", dir.file(root + ".pem"),
                       "-CAkey", dir.file(root + ".key"), "-CAcreateserial", "-out",
                       dir.file("origin.pem"), "-days", "2", "-extfile", dir.file("origin.ext")}),
              0);
  }
  // Starts the origin on 127.0.0.1 with a certificate signed by root.
  void start_origin(const std::string& root = "root") {
    sign_origin(root);
    const std::vector<int> ports = listen_origins({"127.0.0.1"});
    if (!ports.empty()) origin_port = ports[0];
  }
  // The origin process listening on a free port of each of addresses (or
  // the ports at_ports), its certificate signed already, with the pages of
  // the folder pages when given; the ports in that order, or none (and a
  // test failure) when it does not listen. All of them share one TLS
  // context: a session ticket of one is good at every one.
  std::vector<int> listen_origins(const std::vector<std::string>& addresses,
                                  const std::string& pages = "",
                                  const std::vector<int>& at_ports = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::vector<int> ports;
      std::string where;
      for (const std::string& address : addresses) {
        ports.push_back(at_ports.empty() ? free_port(address) : at_ports[ports.size()]);
        where += (where.empty() ? "" : ",") + address + ":" + std::to_string(ports.back());
      }
      command cmd = {.argv = {"python3", dir.file("origin.py"), where, dir.file("origin.pem"),
                              dir.file("origin.key"), dir.file("received")}};
      if (!pages.empty()) cmd.argv.push_back(pages);
      origin.start(cmd, {.out_path = dir.file("origin.out")});
      bool listening = true;
      for (const int p : ports) listening = listening && origin.wait_listening(p);
      if (listening) return ports;
      origin.stop();
    }
    ADD_FAILURE() << "the origin does not listen: " << read_file(dir.file("origin.out"));
    return {};
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(origin_port) + path;
  }
  std::string ca_dir() const { return dir.file("ca"); }
  // Waits (bounded) until the log holds text after its first from bytes.
  bool logged_since(std::size_t from, const std::string& text) const {
    for (int waited = 0; waited < wait_ms; waited += 20) {
      const std::string logged = log();
      if (logged.size() > from && logged.find(text, from) != std::string::npos) return true;
      usleep(20000);
    }
    return false;
  }
  // The proxy with the authority, an inspectfile of these lines, and more.
  ::testing::AssertionResult start_inspecting(const std::string& inspect_lines,
                                              std::vector<std::string> directives = {},
                                              const std::string& program = mordane_bin) {
    if (!write_file(dir.file("inspectfile"), inspect_lines))
      return ::testing::AssertionFailure() << "no inspectfile";
    directives.push_back("ca-dir " + ca_dir());
    directives.push_back("inspectfile " + dir.file("inspectfile"));
    directives.push_back("debug 3");
    return start_proxy(directives, program);
  }
  // A Python client (its script in text) run with the proxy's port, the
  // origin's and the authority's ca.pem as its arguments.
  run_result run_python_client(const std::string& name, const char* text) {
    if (!write_file(dir.file(name), text)) ADD_FAILURE() << "no " << name;
    return run_to_completion({.argv = {"python3", dir.file(name), std::to_string(port),
                                       std::to_string(origin_port), ca_dir() + "/ca.pem"}},
                             dir);
  }
  // curl through the proxy, trusting the local authority unless told otherwise.
  run_result curl(std::vector<std::string> args, bool trusts_authority = true) {
    args.insert(args.begin(), {"-D", "-"});
    if (trusts_authority) args.insert(args.begin(), {"--cacert", ca_dir() + "/ca.pem"});
    return run_curl(port, args, dir);
  }
  process origin;
  int origin_port = 0;
  std::string made_ca_text;  // what --make-ca printed
};

// An IPv6 literal: the leaf names the address (curl checks its iPAddress),
// the inspectfile's line matches it in any spelling, and the requests inside
// are for that address alone.
TEST_F(InspectedTunnel, AnIPv6LiteralIsInspectedUnderAnAddressLeaf) {
  sign_origin("root");
  const std::vector<int> ports = listen_origins({"::1"});
  ASSERT_EQ(ports.size(), 1u);
  const std::string origin = "[::1]:" + std::to_string(ports[0]);
  ASSERT_TRUE(start_inspecting("[0:0::1]\n"));
  const run_result r = curl({"-H", "User-Agent: BrowserOwn/1.0", "https://" + origin + "/six"});
  ASSERT_EQ(r.status, 0) << r.err << log();
  EXPECT_NE(r.out.find("GET /six\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("BrowserOwn"), std::string::npos) << r.out;  // rewritten inside
  EXPECT_TRUE(wait_for_log("inspecting the tunnel to " + origin + "\n")) << log();

  struct host_case {
    const char* host;  // the Host line inside the tunnel, with the port
    bool served;       // false: 421
  };
  const host_case hosts[] = {
      {"[0:0:0::1]", true},
      {"[::2]", false},
      {"127.0.0.1", false},
  };
  for (const host_case& c : hosts) {
    SCOPED_TRACE(c.host);
    const std::string path = std::string("/host-") + (c.served ? "served" : "refused");
    const run_result inside = curl(
        {"-H", "Host: " + std::string(c.host) + ":" + std::to_string(ports[0]), "https://" + origin + path});
    ASSERT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(inside.out.find("421 Misdirected Request") == std::string::npos, c.served)
        << inside.out;
  }
  const std::string received = read_file(dir.file("received"));
  EXPECT_NE(received.find("GET /host-served\n"), std::string::npos) << received;
  EXPECT_EQ(received.find("/host-refused"), std::string::npos) << received;

  // A "~" line leaves the address to the browser: tunnelled, untouched.
  ASSERT_TRUE(start_inspecting("[::1]\n~[::1]\n"));
  const run_result left = curl({"-H", "User-Agent: BrowserOwn/1.0", "https://" + origin + "/left"});
  EXPECT_EQ(left.status, 60);  // the origin's own certificate, under a root curl does not trust
  EXPECT_EQ(log().find("inspecting the tunnel"), std::string::npos) << log();
}

TEST_F(InspectedTunnel, HeadersCookiesAndWafersAreRewrittenAsOnHttp) {
  start_origin();
  ASSERT_TRUE(write_file(dir.file("cookiefile"), "<127.0.0.1\n"));
  ASSERT_TRUE(start_inspecting("127.0.0.1\n", {"cookiefile " + dir.file("cookiefile"),
                                               "jarfile " + dir.file("jar"),
                                               "wafer chosen=1",
                                               "from proxy@example.test"}));
  const run_result r = curl({"-H", "User-Agent: BrowserOwn/1.0", "-H", "Referer: https://elsewhere.example/",
                             "-H", "From: me@example.test", "-H", "Cookie: mine=secret",
                             url("/page?q=1")});
  ASSERT_EQ(r.status, 0) << r.err << log();
  EXPECT_NE(r.out.find("GET /page?q=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("User-Agent: Mozilla (OS/2; I; OS/2 Warp)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("BrowserOwn"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("elsewhere.example"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("From: proxy@example.test"), std::string::npos) << r.out;
  // The cookiefile accepts the site's cookies but sends none: only the wafer goes.
  EXPECT_EQ(r.out.find("mine=secret"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cookie: chosen=1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Set-Cookie: session=42"), std::string::npos) << r.out;
  EXPECT_NE(read_file(dir.file("jar")).find("session=42"), std::string::npos);
  EXPECT_TRUE(wait_for_log("inspecting the tunnel to 127.0.0.1:" + std::to_string(origin_port)));

  // A cookiefile that refuses the site's cookies removes its Set-Cookie.
  ASSERT_TRUE(write_rule_file(dir.file("cookiefile"), ">127.0.0.1\n", {.tv_sec = 7, .tv_nsec = 0}));
  const run_result refused = curl({"-H", "Cookie: mine=secret", url("/again")});
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out.find("Set-Cookie"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("Cookie: mine=secret; chosen=1"), std::string::npos) << refused.out;
}

TEST_F(InspectedTunnel, PathRulesAndBlockedHostsAnswerInsideTheTunnel) {
  start_origin();
  ASSERT_TRUE(write_file(dir.file("blockfile"), "127.0.0.1/ads/\n"));
  for (const std::string& program : {mordane_bin, mordane_gif_bin}) {
    SCOPED_TRACE(program);
    ASSERT_TRUE(start_inspecting("127.0.0.1\n", {"blockfile " + dir.file("blockfile")}, program));
    const run_result page = curl({url("/ads/banner.html")});
    ASSERT_EQ(page.status, 0) << page.err;
    EXPECT_NE(page.out.find("202 Request for blocked URL"), std::string::npos) << page.out;
    const run_result image = curl({url("/ads/pixel.gif")});
    ASSERT_EQ(image.status, 0) << image.err;
    if (program == mordane_gif_bin)
      EXPECT_NE(image.out.find("Content-type: image/gif"), std::string::npos) << image.out;
    else
      EXPECT_NE(image.out.find("202 Request for blocked URL"), std::string::npos) << image.out;
    const run_result passed = curl({url("/news/")});
    EXPECT_NE(passed.out.find("GET /news/\n"), std::string::npos) << passed.out;
  }
  // A host blocked whole: its page inside the tunnel, where the browser shows it.
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), "127.0.0.1\n", {.tv_sec = 9, .tv_nsec = 0}));
  const run_result blocked = curl({url("/")});
  ASSERT_EQ(blocked.status, 0) << blocked.err;
  EXPECT_NE(blocked.out.find("202 Request for blocked URL"), std::string::npos) << blocked.out;
  // None of the blocked requests reached the origin.
  const std::string received = read_file(dir.file("received"));
  EXPECT_EQ(received.find("/ads/"), std::string::npos) << received;
  EXPECT_EQ(received, "GET /news/\nGET /news/\n");
}

TEST_F(InspectedTunnel, TildeAndUnlistedHostsAreTunnelledUntouched) {
  start_origin();
  for (const std::string& lines : {std::string("~127.0.0.1\n"), std::string("example.test\n")}) {
    SCOPED_TRACE(lines);
    // An authority that may vouch for the listed names.
    if (lines == "example.test\n") {
      const std::string open_ca = dir.file("open-ca");
      ASSERT_EQ(run_to_completion({.path = mordane_bin, .argv = {mordane_bin, "--make-ca", open_ca}},
                                  dir)
                    .status,
                0);
      ASSERT_TRUE(write_file(dir.file("inspectfile"), lines));
      ASSERT_TRUE(start_proxy({"ca-dir " + open_ca, "inspectfile " + dir.file("inspectfile"),
                               "debug 3"}));
    } else {
      ASSERT_TRUE(start_inspecting(lines));
    }
    // The browser sees the origin's own certificate: it trusts only the test root.
    const run_result r = run_curl(port, {"--cacert", dir.file("root.pem"), "-H",
                                         "User-Agent: BrowserOwn/1.0", url("/plain")},
                                  dir);
    ASSERT_EQ(r.status, 0) << r.err << log();
    EXPECT_NE(r.out.find("User-Agent: BrowserOwn/1.0"), std::string::npos) << r.out;
    EXPECT_EQ(log().find("inspecting the tunnel"), std::string::npos) << log();
  }
}

TEST_F(InspectedTunnel, OriginFaultsGetThe502PageAndReachNoApplication) {
  start_origin("stranger");
  ASSERT_TRUE(start_inspecting("127.0.0.1\n"));
  const run_result r = curl({url("/secret")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("502 Server certificate refused"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unable to get local issuer certificate"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<code>~127.0.0.1</code>"), std::string::npos) << r.out;
  EXPECT_TRUE(wait_for_log("TLS to 127.0.0.1:" + std::to_string(origin_port) +
                           " refused: unable to get local issuer certificate"))
      << log();
  EXPECT_EQ(read_file(dir.file("received")), "");
}

// A later connection to an origin resumes the TLS session of the one before,
// by the origin's own account; a session is offered at no other port or
// host, though the same server (one ticket key) would take it back there;
// and a server there whose certificate fails is refused, although a session
// for that host and port is kept.
TEST_F(InspectedTunnel, OriginSessionsResumeOnlyWhereTheyCameFromAndVerificationStays) {
  // An authority and an origin certificate for a second address too.
  std::filesystem::remove_all(ca_dir());
  const run_result made = run_to_completion(
      {.path = mordane_bin, .argv = {mordane_bin, "--make-ca", ca_dir(), "127.0.0.1", "127.0.0.2"}},
      dir);
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(write_file(dir.file("origin.ext"), "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\n"
                                                 "extendedKeyUsage=serverAuth\n"));
  sign_origin("root");
  const int first_port = free_port();
  const int other_port = free_port();
  ASSERT_FALSE(listen_origins({"127.0.0.1", "127.0.0.1", "127.0.0.2"}, "",
                              {first_port, other_port, first_port})
                   .empty());
  origin_port = first_port;
  // One worker: every connection meets the sessions the ones before it left.
  ASSERT_TRUE(start_inspecting("127.0.0.1\n127.0.0.2\n", {"max-clients 1"}));
  const std::string other_port_url = "https://127.0.0.1:" + std::to_string(other_port);
  const std::string other_host_url = "https://127.0.0.2:" + std::to_string(first_port);
  struct visit {
    const char* what;
    std::string url;
    bool resumed;
  };
  const visit visits[] = {
      {"a first connection", url("/one"), false},
      {"the next one", url("/two"), true},
      {"another port of the same server", other_port_url + "/three", false},
      {"another host of the same server", other_host_url + "/four", false},
      {"the first port again", url("/five"), true},
  };
  for (const visit& v : visits) {
    SCOPED_TRACE(v.what);
    const run_result r = curl({v.url});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("GET " + v.url.substr(v.url.rfind('/')) + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(v.resumed ? "resumed yes\n" : "resumed no\n"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(wait_for_log("TLS to 127.0.0.1:" + std::to_string(first_port) + " resumed")) << log();

  // The server at the first port replaced by one under an unknown root (and
  // another ticket key): the kept session is offered, not taken, and the
  // full handshake fails closed.
  origin.stop();
  sign_origin("stranger");
  ASSERT_FALSE(listen_origins({"127.0.0.1"}, "", {first_port}).empty());
  const run_result refused = curl({url("/six")});
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_NE(refused.out.find("502 Server certificate refused"), std::string::npos) << refused.out;
  EXPECT_TRUE(wait_for_log("TLS to 127.0.0.1:" + std::to_string(first_port) +
                           " refused: unable to get local issuer certificate"))
      << log();
  EXPECT_EQ(read_file(dir.file("received")).find("/six"), std::string::npos);
}

// The certificate process among the listener's children, or 0.
pid_t certificate_process_of(pid_t listener) {
  for (const pid_t child : children_of(listener)) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "mordane-ca") return child;
  }
  return 0;
}

TEST_F(InspectedTunnel, AKilledCertificateProcessIsStartedAgainAndSigningGoesOn) {
  start_origin();
  ASSERT_TRUE(start_inspecting("127.0.0.1\n"));
  const pid_t first = certificate_process_of(proxy.pid());
  ASSERT_GT(first, 0) << log();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // Asked at once: the request waits at the door for the next process.
  const run_result r = curl({url("/after")});
  ASSERT_EQ(r.status, 0) << r.err << log();
  EXPECT_NE(r.out.find("GET /after\n"), std::string::npos) << r.out;
  EXPECT_TRUE(wait_for_log("the certificate process " + std::to_string(first) +
                           " ended (signal 9); starting it again"))
      << log();
  const pid_t second = certificate_process_of(proxy.pid());
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  // Forked from a serving listener, it holds none of its sockets: only the
  // standard streams, the log and its end of the door.
  std::vector<std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(second) + "/fd"))
    if (std::stoi(entry.path().filename().string()) > 2) held.push_back(entry.path());
  EXPECT_LE(held.size(), 2u);
}

TEST_F(InspectedTunnel, ACertificateProcessThatKeepsEndingIsStartedAgainLaterAndLater) {
  start_origin();
  ASSERT_TRUE(start_inspecting("127.0.0.1\n"));
  const std::string ended = "the certificate process ";
  // Without its key no process can start: the first end is followed by a
  // start at once, which fails, and by tries a second, then two, apart.
  const std::string key = ca_dir() + "/ca.key";
  ASSERT_EQ(rename(key.c_str(), dir.file("ca.key.away").c_str()), 0);
  const pid_t first = certificate_process_of(proxy.pid());
  ASSERT_GT(first, 0) << log();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  EXPECT_TRUE(wait_for_log(ended + std::to_string(first) + " ended (signal 9); starting it again\n"))
      << log();
  EXPECT_TRUE(wait_for_log("ended (status 1: ca-dir '" + ca_dir() +
                           "': can't read the authority's key"))
      << log();
  EXPECT_TRUE(wait_for_log("starting it again in 1 s\n")) << log();

  // Meanwhile an inspected CONNECT is answered at once with the reason, and
  // nothing reaches the origin.
  const run_result refused = curl({url("/meanwhile")});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("503 No certificate"), std::string::npos) << refused.out << refused.err;
  EXPECT_TRUE(wait_for_log("no certificate for 127.0.0.1: the certificate process is starting again"))
      << log();
  // The failed start is tried again, later.
  EXPECT_TRUE(wait_for_log("starting it again in 2 s\n")) << log();

  // With the key back, a later try serves again.
  ASSERT_EQ(rename(dir.file("ca.key.away").c_str(), key.c_str()), 0);
  run_result served;
  for (int waited = 0; waited < 2 * wait_ms; waited += 100) {
    served = curl({url("/after")});
    if (served.status == 0) break;
    usleep(100000);
  }
  ASSERT_EQ(served.status, 0) << served.err << log();
  EXPECT_NE(served.out.find("GET /after\n"), std::string::npos) << served.out;
  EXPECT_EQ(read_file(dir.file("received")), "GET /after\n");

  // It ran only a moment: its end waits longer again.
  const pid_t serving = certificate_process_of(proxy.pid());
  ASSERT_GT(serving, 0) << log();
  ASSERT_EQ(kill(serving, SIGKILL), 0);
  EXPECT_TRUE(wait_for_log(ended + std::to_string(serving) +
                           " ended (signal 9); starting it again in 4 s\n"))
      << log();
  // One line for each end, none for the requests answered meanwhile.
  std::size_t ends = 0;
  for (const std::string& line : support::lines_of(log()))
    if (line.find(ended) != std::string::npos && line.find(" ended (") != std::string::npos) ++ends;
  EXPECT_EQ(ends, 4u) << log();
}

TEST_F(InspectedTunnel, ABrowserWithoutTheAuthorityRefusesAndTheLogSaysWhy) {
  start_origin();
  ASSERT_TRUE(start_inspecting("127.0.0.1\n"));
  const run_result r = curl({url("/")}, false);
  EXPECT_EQ(r.status, 60) << r.err;  // curl: peer certificate cannot be authenticated
  EXPECT_TRUE(wait_for_log("TLS with the browser for 127.0.0.1 failed: tlsv1 alert unknown ca"))
      << log();
  EXPECT_TRUE(wait_for_log("hint: the browser does not trust the local authority")) << log();
  EXPECT_EQ(read_file(dir.file("received")), "");
}

TEST_F(InspectedTunnel, ProtocolEdges) {
  start_origin();
  ASSERT_TRUE(start_inspecting("127.0.0.1\n"));
  // A browser offering h2 gets http/1.1, and one connection carries both requests.
  const run_result two = curl({"--http2", "-w", "%{http_version} %{num_connects}\n", url("/a"),
                               url("/b")});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_NE(two.out.find("GET /a\n"), std::string::npos) << two.out;
  EXPECT_NE(two.out.find("GET /b\n"), std::string::npos) << two.out;
  EXPECT_NE(two.out.find("1.1 1\n"), std::string::npos) << two.out;
  EXPECT_NE(two.out.find("1.1 0\n"), std::string::npos) << two.out;
  // A POST body with a Content-Length and a chunked one.
  const std::string body(100000, 'x');
  ASSERT_TRUE(write_file(dir.file("body"), body));
  const run_result sized = curl({"--data-binary", "@" + dir.file("body"), url("/upload")});
  EXPECT_NE(sized.out.find("POST /upload\n"), std::string::npos) << sized.out;
  EXPECT_NE(sized.out.find("body 100000\n"), std::string::npos) << sized.out;
  const run_result chunked = curl({"-H", "Transfer-Encoding: chunked", "--data-binary",
                                   "@" + dir.file("body"), url("/chunks")});
  EXPECT_NE(chunked.out.find("body 100000\n"), std::string::npos) << chunked.out;
  // A request for another host inside the tunnel.
  const run_result other = curl({"-H", "Host: other.example", url("/x")});
  EXPECT_NE(other.out.find("421 Misdirected Request"), std::string::npos) << other.out;
  EXPECT_EQ(read_file(dir.file("received")).find("/x"), std::string::npos);
  // A server name other than the CONNECT host: refused with an alert.
  const run_result named = run_to_completion(
      {.argv = {"openssl", "s_client", "-proxy", "127.0.0.1:" + std::to_string(port), "-connect",
                "127.0.0.1:" + std::to_string(origin_port), "-servername", "other.example",
                "-CAfile", ca_dir() + "/ca.pem"}},
      dir);
  EXPECT_NE(named.status, 0);
  EXPECT_NE(named.err.find("unrecognized name"), std::string::npos) << named.err;
  EXPECT_TRUE(wait_for_log("the browser asked for the server name 'other.example' in a tunnel to "
                           "127.0.0.1"))
      << log();
  // A tunnel whose first bytes are no TLS: closed, and logged.
  raw_client plain(port);
  ASSERT_TRUE(plain.connected());
  ASSERT_TRUE(plain.send("CONNECT 127.0.0.1:" + std::to_string(origin_port) + " HTTP/1.1\r\n\r\n"));
  plain.read_exactly(connect_established_reply(mordane_bin).size());
  ASSERT_TRUE(plain.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(plain.read_until_close(), "");
  EXPECT_TRUE(wait_for_log("carries no TLS handshake; closed")) << log();
}

TEST_F(InspectedTunnel, AParentProxyCarriesTheServersTls) {
  start_origin();
  // The parent: another mordane, which tunnels the CONNECT it gets.
  const int parent_port = free_port();
  ASSERT_TRUE(write_file(dir.file("parent.conf"), "listen-address 127.0.0.1:" +
                                                      std::to_string(parent_port) + "\ndebug 1\n"));
  process parent;
  ASSERT_TRUE(parent.start({.path = mordane_bin, .argv = {mordane_bin, dir.file("parent.conf")}},
                           {.out_path = dir.file("parent.out")}));
  ASSERT_TRUE(parent.wait_listening(parent_port));
  ASSERT_TRUE(write_file(dir.file("forwardfile"),
                         ". 127.0.0.1:" + std::to_string(parent_port) + " . .\n"));
  ASSERT_TRUE(start_inspecting("127.0.0.1\n", {"forwardfile " + dir.file("forwardfile")}));
  const run_result r = curl({"-H", "User-Agent: BrowserOwn/1.0", url("/via-parent")});
  ASSERT_EQ(r.status, 0) << r.err << log();
  EXPECT_NE(r.out.find("GET /via-parent\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("User-Agent: Mozilla (OS/2; I; OS/2 Warp)"), std::string::npos) << r.out;
  // The parent saw a tunnel, never the request inside it.
  const std::string parent_log = read_file(dir.file("parent.out"));
  EXPECT_NE(parent_log.find("GPC\t127.0.0.1:" + std::to_string(origin_port)), std::string::npos)
      << parent_log;
  EXPECT_EQ(parent_log.find("via-parent"), std::string::npos) << parent_log;

  // A parent that refuses the tunnel: the 503 page says what it answered.
  ASSERT_TRUE(write_file(dir.file("parent-block"), "127.0.0.1\n"));
  ASSERT_TRUE(write_file(dir.file("parent.conf"), "listen-address 127.0.0.1:" +
                                                      std::to_string(parent_port) + "\nblockfile " +
                                                      dir.file("parent-block") + "\n"));
  ASSERT_TRUE(parent.start({.path = mordane_bin, .argv = {mordane_bin, dir.file("parent.conf")}},
                           {.out_path = dir.file("parent.out")}));
  ASSERT_TRUE(parent.wait_listening(parent_port));
  const run_result refused = curl({url("/refused-by-parent")});
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_NE(refused.out.find("503 Connect failed"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("the parent proxy answered HTTP/1.0 403"), std::string::npos)
      << refused.out;
  EXPECT_EQ(read_file(dir.file("received")).find("refused-by-parent"), std::string::npos);
}

// A websocket client: CONNECT through the proxy, TLS trusting the
// authority, the upgrade, then bytes that must come back unchanged.
constexpr const char* websocket_client = R"(
import socket, ssl, sys
proxy, origin, cafile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
raw = socket.create_connection(("127.0.0.1", proxy), timeout=10)
raw.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % origin)
reply = b""
while not reply.endswith(b"\n\n") and not reply.endswith(b"\r\n\r\n"):
    reply += raw.recv(1)
tls = ssl.create_default_context(cafile=cafile).wrap_socket(raw, server_hostname="127.0.0.1")
tls.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            b"Sec-WebSocket-Version: 13\r\n\r\n" % origin)
head = b""
while b"\r\n\r\n" not in head:
    head += tls.recv(1)
print(head.split(b"\r\n")[0].decode())
message = bytes(range(256)) * 64
tls.sendall(message)
echoed = b""
while len(echoed) < len(message):
    piece = tls.recv(65536)
    if not piece:
        break
    echoed += piece
print("echoed" if echoed == message else "echoed %d bytes, not the same" % len(echoed))
)";

TEST_F(InspectedTunnel, AWebsocketUpgradeInsideTheTunnelCarriesBytesBothWays) {
  start_origin();
  ASSERT_TRUE(start_inspecting("127.0.0.1\n"));
  const run_result r = run_python_client("ws_client.py", websocket_client);
  EXPECT_EQ(r.status, 0) << r.err << log();
  EXPECT_NE(r.out.find(" 101 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("echoed\n"), std::string::npos) << r.out << r.err;
}

// A browser that resumes: two tunnels through the proxy, the second opened
// while the first is still open (so that another worker takes it), offering
// the session the first got; whether each was resumed.
constexpr const char* resuming_client = R"(
import socket, ssl, sys
proxy, origin, cafile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
context = ssl.create_default_context(cafile=cafile)
def tunnel(session):
    raw = socket.create_connection(("127.0.0.1", proxy), timeout=10)
    raw.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % origin)
    reply = b""
    while not reply.endswith(b"\n\n") and not reply.endswith(b"\r\n\r\n"):
        reply += raw.recv(1)
    tls = context.wrap_socket(raw, server_hostname="127.0.0.1", session=session)
    # The answer brings the proxy's session ticket along.
    tls.sendall(b"GET /resume HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % origin)
    answer = b""
    while b"resumed " not in answer:
        piece = tls.recv(65536)
        if not piece:
            break
        answer += piece
    return tls
first = tunnel(None)
second = tunnel(first.session)
print("first %s, second %s" % (first.session_reused, second.session_reused))
)";

// Every worker gives browsers tickets under one key: a browser resumes its
// session with the proxy at another worker. A reload reads the trust store
// again: a root added to it since start-up counts for the workers forked
// after it.
TEST_F(InspectedTunnel, BrowserTicketsServeAtEveryWorkerAndAReloadReadsTheTrustStoreAgain) {
  start_origin();
  ASSERT_TRUE(start_inspecting("127.0.0.1\n"));
  const run_result r = run_python_client("resuming_client.py", resuming_client);
  EXPECT_EQ(r.status, 0) << r.err << log();
  EXPECT_EQ(r.out, "first False, second True\n") << r.err;

  origin.stop();
  start_origin("stranger");
  const run_result refused = curl({url("/before")});
  EXPECT_NE(refused.out.find("502 Server certificate refused"), std::string::npos) << refused.out;
  ASSERT_TRUE(write_file(dir.file("root.pem"),
                         read_file(dir.file("root.pem")) + read_file(dir.file("stranger.pem"))));
  ASSERT_EQ(kill(proxy.pid(), SIGHUP), 0);
  ASSERT_TRUE(wait_for_log("read again")) << log();
  const run_result passed = curl({url("/after")});
  EXPECT_NE(passed.out.find("GET /after\n"), std::string::npos) << passed.out << log();
}

// A browser connection that first asks a plain http URL of a host and port
// (the server's connection kept) and then opens an inspected tunnel to the
// same host and port: the request inside goes to the server over TLS, on a
// connection of its own, never in clear text on the kept one. The origin
// speaks plain http only and closes on a TLS hello, so the request inside
// gets the 502 page.
constexpr const char* plain_then_inspected_client = R"(
import socket, ssl, sys, threading
proxy, cafile = int(sys.argv[1]), sys.argv[3]
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(4)
origin = server.getsockname()[1]
seen = []
def serve(conn):
    data = b""
    while True:
        piece = conn.recv(65536)
        if not piece or data + piece == b"" or (data + piece)[:1] == b"\x16":
            break
        data += piece
        while b"\r\n\r\n" in data:
            head, data = data.split(b"\r\n\r\n", 1)
            seen.append(head.split(b"\r\n")[0].decode())
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain")
    conn.close()
def accept():
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
def read_until(stream, ends):
    got = b""
    while not any(got.endswith(end) for end in ends):
        piece = stream.recv(1)
        if not piece:
            break
        got += piece
    return got
raw = socket.create_connection(("127.0.0.1", proxy), timeout=10)
raw.sendall(b"GET http://127.0.0.1:%d/plain HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (origin, origin))
read_until(raw, [b"plain"])
raw.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % origin)
read_until(raw, [b"\n\n", b"\r\n\r\n"])
tls = ssl.create_default_context(cafile=cafile).wrap_socket(raw, server_hostname="127.0.0.1")
tls.sendall(b"GET /inner HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % origin)
print(read_until(tls, [b"\n"]).decode().strip())
print(",".join(seen))
)";

TEST_F(InspectedTunnel, AKeptPlainConnectionNeverCarriesTheRequestsOfAnInspectedTunnel) {
  ASSERT_TRUE(start_inspecting("127.0.0.1\n"));
  // The script runs the plain origin itself (origin_port is not used).
  const run_result r = run_python_client("plain_then_inspected.py", plain_then_inspected_client);
  EXPECT_EQ(r.status, 0) << r.err << log();
  EXPECT_EQ(r.out, "HTTP/1.0 502 Server certificate refused\nGET /plain HTTP/1.1\n") << log();
}

// Chromium and Firefox with the authority in their NSS databases (as
// --make-ca says to install it), and without: the page the proxy filtered,
// or the browser's own certificate error while nothing reaches the origin and
// the log gives the hint.
TEST_F(InspectedTunnel, BrowsersTrustTheInstalledAuthorityAndGetTheFilteredPage) {
  if (!have_browser(browser_kind::chromium) && !have_browser(browser_kind::firefox))
    GTEST_SKIP() << "no Chromium, no firefox-esr";
  start_origin();
  ASSERT_TRUE(start_inspecting("127.0.0.1\n"));
  for (const browser_kind browser : {browser_kind::chromium, browser_kind::firefox}) {
    if (!have_browser(browser)) continue;
    for (const bool installed : {true, false}) {
      const std::string name = browser_name(browser) + (installed ? "" : "-bare");
      SCOPED_TRACE(name);
      const std::string profile = dir.file(name);
      std::vector<std::string> authorities;
      if (installed) authorities.push_back(ca_dir() + "/ca.pem");
      ASSERT_TRUE(make_nssdb(nssdb_of(browser, profile), authorities, dir));
      const std::string path = "/seen-by-" + name;
      const std::size_t logged_before = log().size();
      const browser_visit visit = visit_pages(browser, port, profile, {url(path)}, dir);
      ASSERT_EQ(visit.run.status, 0) << visit.run.out << visit.run.err;
      const std::string& page = visit.pages[0];
      const std::string received = read_file(dir.file("received.headers"));
      if (installed) {
        EXPECT_NE(page.find("GET " + path + "\n"), std::string::npos) << page;
        const std::size_t at = received.find("GET " + path + "\n");
        ASSERT_NE(at, std::string::npos) << received;
        const std::string request = received.substr(at, received.find("\n\n", at) - at);
        EXPECT_NE(request.find("User-Agent: Mozilla (OS/2; I; OS/2 Warp)"), std::string::npos)
            << request;
        EXPECT_EQ(request.find(browser == browser_kind::chromium ? "Chrome/" : "Firefox/"),
                  std::string::npos)
            << request;
      } else {
        // The browser's own certificate error.
        EXPECT_TRUE(page.starts_with("(navigation refused: ")) << page;
        EXPECT_NE(page.find(browser == browser_kind::chromium ? "ERR_CERT_AUTHORITY_INVALID"
                                                              : "about:certerror"),
                  std::string::npos)
            << page;
        EXPECT_EQ(page.find("GET " + path), std::string::npos) << page;
        EXPECT_EQ(received.find(path), std::string::npos) << received;
        EXPECT_TRUE(
            logged_since(logged_before, "hint: the browser does not trust the local authority"))
            << log();
      }
    }
  }
}

// The policies.json line --make-ca prints, in the distribution folder of
// Firefox's installation: a folder of the test mounted there in a mount
// namespace of Firefox's own (so no other Firefox on the machine sees it, and
// nothing is left behind), with a profile that holds no authority of its own.
TEST_F(InspectedTunnel, FirefoxTrustsTheAuthorityThroughThePrintedPoliciesJson) {
  if (!have_browser(browser_kind::firefox)) GTEST_SKIP() << "no firefox-esr";
  const run_result located = run_to_completion(
      {.argv = {"sh", "-c", "dirname \"$(readlink -f \"$(command -v firefox-esr)\")\""}}, dir);
  const std::string install = located.out.substr(0, located.out.find('\n'));
  const std::string distribution = install + "/distribution";
  if (geteuid() != 0 ||
      run_to_completion({.argv = {"unshare", "--mount", "true"}}, dir).status != 0 ||
      run_to_completion({.argv = {"test", "-d", distribution}}, dir).status != 0)
    GTEST_SKIP() << "no mount namespace of its own, or no distribution folder in " << install;
  const std::string marker = "or with a policies.json: ";
  const std::size_t at = made_ca_text.find(marker);
  ASSERT_NE(at, std::string::npos) << made_ca_text;
  const std::string policies = made_ca_text.substr(
      at + marker.size(), made_ca_text.find('\n', at) - at - marker.size());
  EXPECT_NE(policies.find(ca_dir() + "/ca.pem"), std::string::npos) << policies;
  const std::string folder = dir.file("distribution");
  ASSERT_EQ(run_to_completion({.argv = {"mkdir", "-p", folder}}, dir).status, 0);
  ASSERT_TRUE(write_file(folder + "/policies.json", policies + "\n"));

  start_origin();
  ASSERT_TRUE(start_inspecting("127.0.0.1\n"));
  const std::string profile = dir.file("firefox");
  ASSERT_TRUE(make_nssdb(profile, {}, dir));
  const std::string path = "/seen-through-the-policy";
  const browser_visit visit = visit_pages(
      browser_kind::firefox, port, profile, {url(path)}, dir,
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", folder, distribution});
  ASSERT_EQ(visit.run.status, 0) << visit.run.out << visit.run.err;
  EXPECT_NE(visit.pages[0].find("GET " + path + "\n"), std::string::npos) << visit.pages[0];
  EXPECT_NE(read_file(dir.file("received")).find("GET " + path + "\n"), std::string::npos)
      << visit.run.err << log();
}

// The origin faults in the browsers, against one proxy: each fault's origin
// on a port of its own, all visited by one start of each browser. The
// browser shows the proxy's 502 page inside the tunnel (the host, OpenSSL's
// reason, the ~host line), each refusal is logged, and no request reaches
// any faulty origin's application.
TEST_F(InspectedTunnel, EveryOriginFaultFailsClosedInChromiumAndFirefox) {
  if (!have_browser(browser_kind::chromium) && !have_browser(browser_kind::firefox))
    GTEST_SKIP() << "no Chromium, no firefox-esr";
  struct fault {
    std::string name;
    std::string reason;  // OpenSSL's words, in the page and the log
    int port = 0;
  };
  std::vector<fault> faults = {
      {"expired", "certificate has expired"},
      {"wrong-name", "IP address mismatch"},
      {"unknown-root", "unable to get local issuer certificate"},
      {"self-signed", "self-signed certificate"},
      {"missing-intermediate", "unable to get local issuer certificate"},
      {"client-certificate", "the server asks for a client certificate"},
      {"tls1.1", ""},  // OpenSSL's words for the version refused vary with the side that sees it
  };
  std::vector<std::string> argv = {"python3", dir.file("faults.py"), dir.file("root.pem"),
                                   dir.file("root.key"), dir.file("received")};
  for (fault& f : faults) {
    f.port = free_port();
    argv.push_back(f.name + "=" + std::to_string(f.port));
  }
  ASSERT_TRUE(write_file(dir.file("faults.py"), fault_origins_script));
  ASSERT_TRUE(write_file(dir.file("received"), ""));
  process origins;
  origins.start({.argv = argv}, {.out_path = dir.file("faults.out")});
  for (const fault& f : faults)
    ASSERT_TRUE(origins.wait_listening(f.port)) << f.name << read_file(dir.file("faults.out"));
  ASSERT_TRUE(start_inspecting("127.0.0.1\n"));
  auto fault_url = [](const fault& f) {
    return "https://127.0.0.1:" + std::to_string(f.port) + "/" + f.name;
  };
  // Whether the refusal of f's origin is in the log after its first `from` bytes.
  auto refusal_logged = [&](const fault& f, std::size_t from) {
    return logged_since(from, "TLS to 127.0.0.1:" + std::to_string(f.port) +
                                  " refused: " + f.reason);
  };

  for (const browser_kind browser : {browser_kind::chromium, browser_kind::firefox}) {
    if (!have_browser(browser)) continue;
    const std::string profile = dir.file(browser_name(browser));
    ASSERT_TRUE(make_nssdb(nssdb_of(browser, profile), {ca_dir() + "/ca.pem"}, dir));
    std::vector<std::string> urls;
    for (const fault& f : faults) urls.push_back(fault_url(f));
    const std::size_t logged_before = log().size();
    const browser_visit visit = visit_pages(browser, port, profile, urls, dir);
    ASSERT_EQ(visit.run.status, 0) << visit.run.out << visit.run.err;
    for (std::size_t i = 0; i < faults.size(); ++i) {
      const fault& f = faults[i];
      const std::string& page = visit.pages[i];
      SCOPED_TRACE(browser_name(browser) + ", " + f.name);
      EXPECT_NE(page.find("Server certificate refused"), std::string::npos) << page;
      EXPECT_NE(page.find("The TLS connection to '127.0.0.1' failed, so nothing was sent to it: " +
                          f.reason),
                std::string::npos)
          << page;
      EXPECT_NE(page.find("<code>~127.0.0.1</code>"), std::string::npos) << page;
      EXPECT_TRUE(refusal_logged(f, logged_before)) << log();
    }
    // Each tunnel's browser side was the browser's trusted TLS that carried the page.
    EXPECT_EQ(log().substr(logged_before).find("TLS with the browser"), std::string::npos) << log();
  }
  EXPECT_EQ(read_file(dir.file("received")), "");
}

// Real browsers through inspected tunnels: one start of each browser per
// program, visiting page after page of origins in the roles below, with the
// rules of http set for them. The pages' scripts write what the browser saw
// into their result; what reached the origins, the jar, the trustfile and the
// log are read afterwards.
struct browser_case {
  std::string program;
  browser_kind browser;
};

class InspectedTunnelInBrowser : public InspectedTunnel,
                                 public ::testing::WithParamInterface<browser_case> {};

std::string browser_case_name(const ::testing::TestParamInfo<browser_case>& info) {
  return browser_name(info.param.browser) +
         (info.param.program == mordane_gif_bin ? "_mordane_gif" : "_mordane");
}

void PrintTo(const browser_case& c, std::ostream* out) {
  *out << browser_name(c.browser) << " through " << c.program;
}

// The page of the inspected origin: its own echo fetched (what the origin got
// of a request the browser sent with its cookies, a Referer and, since no
// browser sends one of its own, a From line of the page's), a blocked image,
// an image of an untrusted origin reached from this trusted referrer, the
// cookies the browser holds then, the protocol the page came by, a POST body,
// and a websocket message echoed inside the tunnel.
constexpr const char* inspected_page_script = R"(
(async function () {
  var echo = await (await fetch('/echo-inspected', {
    cache: 'no-store', headers: {'From': 'me@example.test'}})).text();
  var ads = await load('img', '/ads/pixel.gif');
  var referred = await load('img', 'REFERRED/page/pic.gif');
  var posted = (await (await fetch('/echo-post', {
    method: 'POST', cache: 'no-store', body: 'x'.repeat(100000)})).text()).split('\n');
  var socket = await new Promise(function (done) {
    var ws = new WebSocket('wss://' + location.host + '/ws-frames');
    ws.onopen = function () { ws.send('through the tunnel'); };
    ws.onmessage = function (m) { done('echoed ' + m.data); ws.close(); };
    ws.onerror = function () { done('websocket-error'); };
  });
  report('ads ' + ads + '\nreferred ' + referred + '\ncookie ' + document.cookie +
         '\nprotocol ' + performance.getEntriesByType('navigation')[0].nextHopProtocol +
         '\nposted ' + posted[0] + ', ' + posted.filter(l => l.startsWith('body ')) +
         '\nwebsocket ' + socket + '\n' + echo);
})();
)";
// The page of the origin whose cookies the proxy sends but does not accept.
constexpr const char* cookies_page_script = R"(
(async function () {
  var echo = await (await fetch('/echo-sent', {cache: 'no-store'})).text();
  report('cookie ' + document.cookie + '\n' + echo);
})();
)";

TEST_P(InspectedTunnelInBrowser, TheRulesOfHttpApplyInsideAndOtherTunnelsAreLeftAlone) {
  const browser_case& c = GetParam();
  if (!have_browser(c.browser)) GTEST_SKIP() << "no " << browser_name(c.browser);
  if (!loopback_only_network())
    GTEST_SKIP() << "a name lookup could leave this machine; run inside tests/in-netns";
  // The roles, each an origin of its own: inspected (its page), cookies sent
  // only, blocked whole, reached from the trusted referrer, a "~" line of the
  // inspectfile, and a host no line lists.
  enum { inspected, sent, blocked, referred, tilde, unlisted };
  sign_origin("root");
  const std::string pages = dir.file("pages");
  ASSERT_EQ(run_to_completion({.argv = {"mkdir", "-p", pages}}, dir).status, 0);
  const std::vector<int> ports = listen_origins(
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.3"}, pages);
  ASSERT_EQ(ports.size(), 6u);
  auto at = [&](int role) {
    return (role == unlisted ? "127.0.0.3:" : "127.0.0.1:") + std::to_string(ports[role]);
  };
  auto role_url = [&](int role, const std::string& path) { return "https://" + at(role) + path; };
  std::string script = inspected_page_script;
  script.replace(script.find("REFERRED"), 8, role_url(referred, ""));
  ASSERT_TRUE(write_file(pages + "/inspected.html", test_page(script)));
  ASSERT_TRUE(write_file(pages + "/cookies.html", test_page(cookies_page_script)));
  ASSERT_TRUE(write_file(pages + "/pic.gif", gif_image(3, 2)));

  ASSERT_TRUE(write_file(dir.file("cookiefile"), "<" + at(inspected) + "\n>" + at(sent) + "\n"));
  ASSERT_TRUE(write_file(dir.file("blockfile"), at(inspected) + "/ads/\n" + at(blocked) + "\n"));
  const std::string trusted =
      "+" + at(inspected) + "\n~" + at(sent) + "\n~" + at(tilde) + "\n~127.0.0.3\n";
  ASSERT_TRUE(write_file(dir.file("trustfile"), trusted));
  ASSERT_TRUE(start_inspecting(
      "127.0.0.1\n~" + at(tilde) + "\n",
      {"cookiefile " + dir.file("cookiefile"), "blockfile " + dir.file("blockfile"),
       "trustfile " + dir.file("trustfile"), "jarfile " + dir.file("jar"), "wafer chosen=1",
       "from proxy@example.test", "referrer http://referrer.example.test/"},
      c.program));

  // The browser trusts the local authority, and the test root for the
  // tunnels the proxy leaves alone.
  const std::string profile = dir.file("profile");
  ASSERT_TRUE(
      make_nssdb(nssdb_of(c.browser, profile), {ca_dir() + "/ca.pem", dir.file("root.pem")}, dir));
  const std::vector<std::string> urls = {
      role_url(inspected, "/page/inspected.html"), role_url(sent, "/page/cookies.html"),
      role_url(blocked, "/blocked-host"), role_url(tilde, "/echo-tilde"),
      role_url(unlisted, "/echo-unlisted")};
  const browser_visit visit = visit_pages(c.browser, port, profile, urls, dir);
  ASSERT_EQ(visit.run.status, 0) << visit.run.out << visit.run.err;
  ASSERT_EQ(visit.pages.size(), urls.size());
  const std::string own_agent = c.browser == browser_kind::chromium ? "Chrome/" : "Firefox/";
  const std::string fixed_agent = "User-Agent: Mozilla (OS/2; I; OS/2 Warp)";

  // Inside the inspected tunnel: the headers rewritten, the browser's cookie
  // kept back and the wafer sent, the blocked image answered by the proxy,
  // the referred origin let through and its line appended to the trustfile.
  const std::string seen = page_result(visit.pages[0]).value_or(visit.pages[0]);
  SCOPED_TRACE(seen);
  EXPECT_NE(seen.find("GET /echo-inspected\n"), std::string::npos);
  EXPECT_NE(seen.find(fixed_agent + "\n"), std::string::npos);
  EXPECT_EQ(seen.find(own_agent), std::string::npos);
  // Nor does Chromium's name come in its client hints.
  EXPECT_EQ(seen.find("Chromium"), std::string::npos);
  EXPECT_EQ(lower_ascii(seen).find("sec-ch-ua"), std::string::npos);
  EXPECT_NE(seen.find("Referer: http://referrer.example.test/\n"), std::string::npos);
  EXPECT_EQ(seen.find("inspected.html"), std::string::npos);
  EXPECT_NE(seen.find("From: proxy@example.test\n"), std::string::npos);
  EXPECT_EQ(seen.find("me@example.test"), std::string::npos);
  EXPECT_NE(seen.find("Cookie: chosen=1\n"), std::string::npos);
  // The page's cookie reached the browser, which sent it with the fetch.
  EXPECT_NE(seen.find("cookie page" + std::to_string(ports[inspected]) + "=1"), std::string::npos);
  EXPECT_NE(seen.find(c.program == mordane_gif_bin ? "ads 1x1\n" : "ads img-error\n"),
            std::string::npos);
  EXPECT_NE(seen.find("referred 3x2\n"), std::string::npos);
  // The protocol edges: the browser offered h2 and got http/1.1; a body
  // with its Content-Length; a websocket upgrade carrying a message both ways.
  EXPECT_NE(seen.find("protocol http/1.1\n"), std::string::npos);
  EXPECT_NE(seen.find("posted POST /echo-post, body 100000\n"), std::string::npos);
  EXPECT_NE(seen.find("websocket echoed through the tunnel\n"), std::string::npos);
  EXPECT_EQ(read_file(dir.file("trustfile")), trusted + "~" + at(referred) + "\n");

  // Sent only: the browser's cookies and the wafer go, the page's own
  // Set-Cookie is removed (and recorded in the jar all the same).
  const std::string sent_seen = page_result(visit.pages[1]).value_or(visit.pages[1]);
  EXPECT_NE(sent_seen.find("GET /echo-sent\n"), std::string::npos) << sent_seen;
  EXPECT_NE(sent_seen.find("page" + std::to_string(ports[inspected]) + "=1"), std::string::npos)
      << sent_seen;
  EXPECT_NE(sent_seen.find("chosen=1\n"), std::string::npos) << sent_seen;
  EXPECT_EQ(sent_seen.find("page" + std::to_string(ports[sent]) + "="), std::string::npos)
      << sent_seen;
  const std::string jar = read_file(dir.file("jar"));
  for (const int role : {inspected, sent})
    EXPECT_NE(jar.find("127.0.0.1\tpage" + std::to_string(ports[role]) + "=1; Path=/"),
              std::string::npos)
        << jar;

  // The blocked host: the proxy's page inside the tunnel, shown by the browser.
  EXPECT_NE(visit.pages[2].find("/zq-blocked-url?"), std::string::npos) << visit.pages[2];
  EXPECT_NE(visit.pages[2].find("Internet M"), std::string::npos) << visit.pages[2];

  // The "~" host and the unlisted one: tunnels that carry the browser's own
  // header to the origin, with no leaf asked for them (the log line comes
  // before every leaf).
  for (const int role : {tilde, unlisted}) {
    const std::string& page = visit.pages[role == tilde ? 3 : 4];
    SCOPED_TRACE(at(role));
    EXPECT_NE(page.find(role == tilde ? "GET /echo-tilde" : "GET /echo-unlisted"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find(own_agent), std::string::npos) << page;
    EXPECT_EQ(page.find("OS/2"), std::string::npos) << page;
    EXPECT_EQ(log().find("inspecting the tunnel to " + at(role)), std::string::npos) << log();
  }
  EXPECT_TRUE(wait_for_log("inspecting the tunnel to " + at(inspected)));

  // What reached no application: the blocked image and the blocked host.
  const std::string received = read_file(dir.file("received"));
  EXPECT_EQ(received.find("/ads/"), std::string::npos) << received;
  EXPECT_EQ(received.find("/blocked-host"), std::string::npos) << received;
  EXPECT_EQ(errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Browsers, InspectedTunnelInBrowser,
                         ::testing::Values(browser_case{mordane_bin, browser_kind::chromium},
                                           browser_case{mordane_bin, browser_kind::firefox},
                                           browser_case{mordane_gif_bin, browser_kind::chromium},
                                           browser_case{mordane_gif_bin, browser_kind::firefox}),
                         browser_case_name);

}  // namespace
}  // namespace mordane::e2e
