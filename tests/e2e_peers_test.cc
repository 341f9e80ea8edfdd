// tests/e2e_peers_test.cc: the real peers of the end-to-end tests carry a request
// to a local origin, refuse what they are told to refuse, and go away when stopped,
// so that a failure in the proxy's own tests is never a peer that did not work.
#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mordane::peers {
namespace {

using std::chrono::milliseconds;

// Curl's output must equal this text exactly, while raw SOCKS replies are only searched for it,
// because those still carry the HTTP header in front of the body.
const char origin_body[] = "origin body for the peer tests\n";

// python3's http.server on a loopback port, serving one file, peer.txt.
class file_origin {
 public:
  // Each step needs the one before: the file must exist to be served, and the port must be chosen
  // before it can go on python3's command line. The final wait, up to 15 s, holds back the caller
  // until the port accepts, since a request sent while python3 is still starting would be refused.
  // A failed spawn skips that wait.
  bool start() {
    if (!write_text(dir_.file("peer.txt"), origin_body)) return false;
    port_ = free_port();
    return proc_.start({.argv = {"python3", "-m", "http.server", "--bind", "127.0.0.1",
                                 "--directory", dir_.path(), std::to_string(port_)}},
                       {.out_path = dir_.file("origin.log"), .append = true}) &&
           wait_accepting("127.0.0.1", port_, milliseconds(15000), &proc_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/peer.txt"; }

 private:
  static bool write_text(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = fputs(text.c_str(), f) >= 0;
    // fclose comes first in the condition so that the file is closed even when fputs failed. Its
    // result counts too, because buffered text may reach the disk only here.
    return fclose(f) == 0 && ok;
  }
  // Declared before proc_, so destroyed after it: the directory object outlives the process object
  // that serves files from it.
  temp_dir dir_;
  process proc_;
  int port_ = 0;
};

// Standard output and standard error together, in out.
run_result curl(std::vector<std::string> args) {
  // The fixed options go in front of the caller's. -sS drops the progress meter but keeps error
  // messages; with both streams captured together, a meter would spoil the exact comparison of the
  // body. Curl's own 10 s limit ends before the 20000 ms one around it, so a stalled transfer is
  // reported by curl itself.
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "10"});
  const temp_dir dir;
  return run_to_completion({.argv = args}, dir, 20000, "curl", streams::together);
}

// Returns a connected descriptor that the caller must close, or -1 when either the socket or the
// connection fails. The host has to be a dotted IPv4 address, since inet_pton looks up no names.
int connect_to(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until end of data, until want bytes are there, or for at most 10 s.
std::string read_some(int fd, size_t want) {
  // The poll limit of 10 s starts anew for each wait. End of data, a timeout and an error all
  // return whatever was gathered, so callers check the size before indexing. The last read may
  // bring more than want.
  std::string got;
  char buffer[4096];
  while (got.size() < want) {
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&pfd, 1, 10000) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// The request the proxy itself sends: SOCKS4 with the user id "anonymous", and
// for SOCKS4A the address 0.0.0.1 followed by the host name.
std::string socks_request(int port, const std::string& ipv4, const std::string& host_name) {
  // Version 4, command 1 (connect), then the port with its high byte first: 8080 is 0x1f90 and
  // becomes 0x1f, 0x90.
  std::string packet = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  in_addr addr{};
  inet_pton(AF_INET, host_name.empty() ? ipv4.c_str() : "0.0.0.1", &addr);
  // inet_pton leaves the address in network order, so its four bytes are copied as they lie.
  packet.append(reinterpret_cast<const char*>(&addr), 4);
  // Ten bytes are the nine letters and the NUL that ends the user id. The host name below takes
  // its NUL along in the same way. A plain SOCKS4 packet is thus 4 + 4 + 10 = 18 bytes, and one
  // naming "localhost" is 28.
  packet.append("anonymous", 10);
  if (!host_name.empty()) packet.append(host_name.c_str(), host_name.size() + 1);
  return packet;
}

// The defaults tell failures apart: connected stays false without a TCP connection, an empty reply
// with connected true means the server sent no answer, and response stays empty unless the request
// was granted.
struct socks_outcome {
  bool connected = false;
  std::string reply;     // what the server answered to the request packet
  std::string response;  // after status 90: the origin's answer to a GET
};

socks_outcome socks_exchange(const std::string& server, int server_port,
                             const std::string& packet, const std::string& path) {
  socks_outcome outcome;
  const int fd = connect_to(server, server_port);
  if (fd < 0) return outcome;
  outcome.connected = true;
  if (write(fd, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) {
    outcome.reply = read_some(fd, 8);
    // A SOCKS4 reply is eight bytes with the status in the second. The GET goes out only after 90,
    // because only then do bytes on this connection reach the origin.
    if (outcome.reply.size() == 8 && outcome.reply[1] == 90) {
      const std::string get = "GET " + path + " HTTP/1.0\r\n\r\n";
      // The size is just a ceiling. Asking with HTTP/1.0 lets the read finish when the origin
      // closes after its answer.
      if (write(fd, get.data(), get.size()) == static_cast<ssize_t>(get.size()))
        outcome.response = read_some(fd, 1 << 20);
    }
  }
  close(fd);
  return outcome;
}

bool refuses_connections(const std::string& host, int port) {
  const int fd = connect_to(host, port);
  if (fd < 0) return true;
  close(fd);
  return false;
}

TEST(DantedServer, CarriesSocks4RequestsToTheOrigin) {
  file_origin origin;
  ASSERT_TRUE(origin.start());
  danted_server danted;
  ASSERT_TRUE(danted.start()) << danted.error();

  const run_result fetched = curl({"--socks4", danted.address(), origin.url()});
  EXPECT_EQ(fetched.status, 0) << fetched.out << danted.log_text();
  EXPECT_EQ(fetched.out, origin_body);

  // Curl builds its own SOCKS packet, so the fetch is repeated with the bytes of socks_request.
  const socks_outcome raw = socks_exchange(
      danted.host(), danted.port(), socks_request(origin.port(), "127.0.0.1", ""), "/peer.txt");
  ASSERT_EQ(raw.reply.size(), 8u) << danted.log_text();
  EXPECT_EQ(raw.reply[1], 90);
  EXPECT_NE(raw.response.find(origin_body), std::string::npos) << raw.response;
  const std::string target = "127.0.0.1:" + std::to_string(origin.port());
  // One entry for curl and one for the raw exchange; comparing the whole list also catches extra
  // connections.
  EXPECT_EQ(danted.targets(), (std::vector<std::string>{target, target})) << danted.log_text();
}

TEST(DantedServer, RefusesABlockedPortWithStatus91) {
  file_origin origin;
  ASSERT_TRUE(origin.start());
  danted_server danted;
  // The origin has to be started first, as its port is unknown until then.
  ASSERT_TRUE(danted.start({.blocked_ports = {origin.port()}})) << danted.error();

  const socks_outcome raw = socks_exchange(
      danted.host(), danted.port(), socks_request(origin.port(), "127.0.0.1", ""), "/peer.txt");
  ASSERT_EQ(raw.reply.size(), 8u) << danted.log_text();
  EXPECT_EQ(raw.reply[1], 91);
  EXPECT_TRUE(danted.targets().empty()) << danted.log_text();
}

TEST(SshSocksServer, CarriesSocks4AndSocks4ARequestsToTheOrigin) {
  file_origin origin;
  ASSERT_TRUE(origin.start());
  ssh_socks_server ssh;
  ASSERT_TRUE(ssh.start()) << ssh.error();

  for (const char* flag : {"--socks4", "--socks4a"}) {
    SCOPED_TRACE(flag);
    const run_result fetched = curl({flag, ssh.address(), origin.url()});
    EXPECT_EQ(fetched.status, 0) << fetched.out << ssh.log_text();
    EXPECT_EQ(fetched.out, origin_body);
  }
  struct request_case { const char* name; std::string packet; const char* target_host; };
  const request_case cases[] = {
      {"socks4", socks_request(origin.port(), "127.0.0.1", ""), "127.0.0.1"},
      {"socks4a by name", socks_request(origin.port(), "", "localhost"), "localhost"},
      {"socks4a by dotted address", socks_request(origin.port(), "", "127.0.0.1"), "127.0.0.1"},
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.name);
    const socks_outcome raw = socks_exchange(ssh.host(), ssh.port(), c.packet, "/peer.txt");
    ASSERT_EQ(raw.reply.size(), 8u) << ssh.log_text();
    EXPECT_EQ(raw.reply[1], 90);
    EXPECT_NE(raw.response.find(origin_body), std::string::npos) << raw.response;
    const std::vector<std::string> targets = ssh.targets();
    ASSERT_FALSE(targets.empty()) << ssh.log_text();
    // The log grows with the curl fetches and the earlier cases, so the last entry belongs to this
    // one. The inner parentheses make a std::string first; two plain character pointers could not
    // be added.
    EXPECT_EQ(targets.back(), c.target_host + (":" + std::to_string(origin.port())));
  }
}

TEST(SshSocksServer, ClosesWithoutReplyForATargetItCannotReach) {
  ssh_socks_server ssh;
  ASSERT_TRUE(ssh.start()) << ssh.error();
  const refused_port nobody;
  const int closed = nobody.port();
  const socks_outcome raw =
      socks_exchange(ssh.host(), ssh.port(), socks_request(closed, "127.0.0.1", ""), "/");
  EXPECT_TRUE(raw.connected);
  EXPECT_EQ(raw.reply, "") << ssh.log_text();
}

TEST(TinyproxyServer, ServesAbsoluteRequestLinesOnly) {
  file_origin origin;
  ASSERT_TRUE(origin.start());
  tinyproxy_server parent;
  ASSERT_TRUE(parent.start()) << parent.error();

  const run_result fetched = curl({"-x", "http://" + parent.address(), origin.url()});
  EXPECT_EQ(fetched.status, 0) << fetched.out << parent.log_text();
  EXPECT_EQ(fetched.out, origin_body);
  const std::vector<std::string> lines = parent.request_lines();
  ASSERT_FALSE(lines.empty()) << parent.log_text();
  EXPECT_EQ(lines.back(), "GET " + origin.url() + " HTTP/1.1");

  // What a proxy would send to the origin itself is no request for a parent.
  const int fd = connect_to(parent.host(), parent.port());
  ASSERT_GE(fd, 0);
  const std::string relative = "GET /peer.txt HTTP/1.0\r\nHost: 127.0.0.1:" +
                               std::to_string(origin.port()) + "\r\n\r\n";
  ASSERT_EQ(write(fd, relative.data(), relative.size()), static_cast<ssize_t>(relative.size()));
  const std::string answer = read_some(fd, 1 << 20);
  close(fd);
  // rfind with position 0 matches only at the start, so the answer must begin with this status.
  EXPECT_EQ(answer.rfind("HTTP/1.0 400", 0), 0u) << answer;
}

TEST(TinyproxyServer, WorksBehindDanted) {
  file_origin origin;
  ASSERT_TRUE(origin.start());
  tinyproxy_server parent;
  ASSERT_TRUE(parent.start()) << parent.error();
  danted_server danted;
  ASSERT_TRUE(danted.start()) << danted.error();

  const run_result fetched = curl({"--preproxy", "socks4://" + danted.address(), "-x",
                                   "http://" + parent.address(), origin.url()});
  EXPECT_EQ(fetched.status, 0) << fetched.out << danted.log_text() << parent.log_text();
  EXPECT_EQ(fetched.out, origin_body);
  // Danted sees the parent's port and never the origin's, which shows the order of the chain:
  // curl, danted, tinyproxy, origin.
  EXPECT_EQ(danted.targets(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(parent.port())})
      << danted.log_text();
}

// Another program has the peer's port first: the peer cannot bind it and ends,
// and wait_accepting neither takes the other for it nor connects to it.
TEST(WaitAccepting, AnotherProgramOnThePortIsNotThePeer) {
  // The other program answers each connection with how many it has accepted.
  const temp_dir dir;
  process other;
  const int port = free_port();
  ASSERT_TRUE(other.start(
      {.argv = {"python3", "-c",
                "import socket, sys\n"
                "s = socket.socket()\n"
                "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                "s.listen(8)\n"
                "n = 0\n"
                "while True:\n"
                "    c, _ = s.accept()\n"
                "    n += 1\n"
                "    c.sendall(b'%d' % n)\n"
                "    c.close()\n",
                std::to_string(port)}},
      {.out_path = dir.file("other.log")}));
  ASSERT_TRUE(other.wait_listening(port)) << read_file(dir.file("other.log"));

  process peer;
  ASSERT_TRUE(peer.start({.argv = {"python3", "-m", "http.server", "--bind", "127.0.0.1",
                                   "--directory", dir.path(), std::to_string(port)}},
                         {.out_path = dir.file("peer.log")}));
  EXPECT_FALSE(wait_accepting("127.0.0.1", port, milliseconds(15000), &peer))
      << read_file(dir.file("peer.log"));
  const int fd = connect_to("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_some(fd, 8), "1") << "a probe reached the other program first";
  close(fd);
}

TEST(PeerProcess, StoppedPeersNoLongerListen) {
  danted_server danted;
  ssh_socks_server ssh;
  tinyproxy_server parent;
  ASSERT_TRUE(danted.start()) << danted.error();
  ASSERT_TRUE(ssh.start()) << ssh.error();
  ASSERT_TRUE(parent.start()) << parent.error();
  danted.stop();
  ssh.stop();
  parent.stop();
  EXPECT_TRUE(refuses_connections(danted.host(), danted.port()));
  EXPECT_TRUE(refuses_connections(ssh.host(), ssh.port()));
  // The ssh peer has a second port, that of its sshd, which must be closed as well.
  EXPECT_TRUE(refuses_connections(ssh.host(), ssh.sshd_port()));
  EXPECT_TRUE(refuses_connections(parent.host(), parent.port()));
}

TEST(RunCommand, ReportsExitStatusAndOutput) {
  const temp_dir dir;
  const run_result ok = run_to_completion({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}},
                                          dir, 10000, "ok", streams::together);
  EXPECT_EQ(ok.status, 3);
  EXPECT_EQ(ok.out, "out\nerr\n");
  const run_result missing =
      run_to_completion({.argv = {"/nonexistent/program"}}, dir, 10000, "missing");
  // 127 is the shell's customary status for a command that was not found.
  EXPECT_EQ(missing.status, 127);
  // The 200 ms limit runs out long before the 30 s sleep, and -1 sets that apart from any real
  // exit status.
  const run_result slow = run_to_completion({.argv = {"sleep", "30"}}, dir, 200, "slow");
  EXPECT_EQ(slow.status, -1);
}

}  // namespace
}  // namespace mordane::peers
