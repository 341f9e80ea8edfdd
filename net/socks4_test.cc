// net/socks4_test.cc: SOCKS4 and SOCKS4A requests, and the negotiation with a
// scripted SOCKS server on loopback.
#include "net/socks4.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace mordane {
namespace {

using support::bound_port;
using support::readable_within;

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr int wait_ms = 10'000;  // bound of every wait for the other side

unique_fd loopback_listener() {
  unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(fd.get(), 4) != 0)
    fd.reset();
  return fd;
}

// A SOCKS request is complete after its 8 fixed bytes and the user id; one
// that asks for 0.0.0.x (x not 0) carries a host name after that.
bool request_complete(const std::string& bytes) {
  if (bytes.size() < 9) return false;
  const std::size_t user_end = bytes.find('\0', 8);
  if (user_end == std::string::npos) return false;
  const bool names_host = bytes[4] == 0 && bytes[5] == 0 && bytes[6] == 0 && bytes[7] != 0;
  return !names_host || bytes.find('\0', user_end + 1) != std::string::npos;
}

// Waits until the peer has closed its end, discarding what it sends; false
// when it did not close in time.
bool wait_for_close(int fd) {
  char buffer[256];
  while (readable_within(fd, wait_ms))
    if (read(fd, buffer, sizeof buffer) <= 0) return true;
  return false;
}

// A SOCKS server on 127.0.0.1 that serves one connection from a script: it
// reads the whole request, sends the first reply piece, and sends each
// further piece only after the client has closed its end; then it waits for
// the client to close. With no pieces it closes as soon as it has the
// request. Every wait is bounded.
class scripted_socks_server {
 public:
  // With pause_ms not negative, each further piece follows after that pause
  // instead, and the server closes right after the last one.
  explicit scripted_socks_server(std::vector<std::string> pieces, int pause_ms = -1)
      : listener_(loopback_listener()), pieces_(std::move(pieces)), pause_ms_(pause_ms) {
    if (listener_.get() >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~scripted_socks_server() { finish(); }
  int port() const { return bound_port(listener_.get()); }
  // Waits for the script to end; the bytes of the request it received.
  const std::string& finish() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // After finish: whether the client closed the connection in the end.
  bool client_closed() const { return client_closed_; }

 private:
  void serve() {
    if (!readable_within(listener_.get(), wait_ms)) return;
    unique_fd client(accept(listener_.get(), nullptr, nullptr));
    if (client.get() < 0) return;
    char buffer[6000];
    while (!request_complete(received_) && readable_within(client.get(), wait_ms)) {
      const ssize_t count = read(client.get(), buffer, sizeof buffer);
      if (count <= 0) return;
      received_.append(buffer, static_cast<std::size_t>(count));
    }
    if (pieces_.empty()) return;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0 && pause_ms_ < 0) wait_for_close(client.get());
      if (i > 0 && pause_ms_ >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
      send(client.get(), pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL);
    }
    if (pause_ms_ < 0) client_closed_ = wait_for_close(client.get());
  }

  unique_fd listener_;
  std::vector<std::string> pieces_;
  int pause_ms_;
  std::thread thread_;
  std::string received_;
  bool client_closed_ = false;
};

// What the proxy writes to log_stream while it lives.
class captured_log {
 public:
  captured_log() : file_(tmpfile()), saved_(log_stream) {
    if (file_) log_stream = file_;
  }
  ~captured_log() {
    log_stream = saved_;
    if (file_) fclose(file_);
  }
  std::string text() const {
    if (!file_) return "(no log file)";
    fflush(file_);
    std::string text;
    rewind(file_);
    char buffer[512];
    std::size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, count);
    return text;
  }

 private:
  FILE* file_;
  FILE* saved_;
};

// Sets the debug bits for one test and puts the old ones back.
struct debug_bits {
  int saved = settings.debug_flags;
  explicit debug_bits(int bits) { settings.debug_flags = bits; }
  ~debug_bits() { settings.debug_flags = saved; }
};

gateway_proto socks_gateway(int socks_version, int port) {
  gateway_proto gateway = gateway_table[socks_version == 41 ? 4 : 3];
  gateway.socks_host = "127.0.0.1";
  gateway.socks_port = port;
  return gateway;
}

request_info request_for(const char* host, int port) {
  request_info req;
  req.host = host;
  req.port = port;
  return req;
}

std::string reply_with(int status) { return "\x00"s + static_cast<char>(status) + "\x12\x34\x7f\0\0\x01"s; }

TEST(Socks4Packet, CarriesTheAddressForSocks4) {
  const auto packet = socks4_packet(40, 0xc000020a, 80, "");
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, "\x04\x01\x00\x50\xc0\x00\x02\x0a"s + "anonymous\0"s);
}

TEST(Socks4Packet, CarriesTheHostNameForSocks4a) {
  const auto packet = socks4_packet(41, 0xc000020a, 443, "www.example.test");
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, "\x04\x01\x01\xbb\x00\x00\x00\x01"s + "anonymous\0"s + "www.example.test\0"s);
}

TEST(Socks4Packet, HostNameEndsAtItsFirstNul) {
  const auto packet = socks4_packet(41, 0, 8080, "a.test\0hidden"sv);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, "\x04\x01\x1f\x90\x00\x00\x00\x01"s + "anonymous\0"s + "a.test\0"s);
}

TEST(Socks4Packet, Socks4aPacketFitsIn5120Bytes) {
  const std::string longest(5120 - 19, 'h');
  const auto fits = socks4_packet(41, 0, 80, longest);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 5120u);

  errno = 0;
  EXPECT_FALSE(socks4_packet(41, 0, 80, longest + "h").has_value());
  EXPECT_EQ(errno, EINVAL);
}

TEST(Socks4Connect, StatusDecidesTheOutcome) {
  struct outcome { int status; int error_number; std::string logged; };
  const outcome cases[] = {
      {90, 0, ""},
      {91, EINVAL, " socks4_connect: SOCKS request rejected or failed ..."},
      {92, EACCES,
       " socks4_connect: SOCKS request rejected because SOCKS server cannot connect to "
       "identd on the client ..."},
      {93, EACCES,
       " socks4_connect: SOCKS request rejected because the client program and identd "
       "report different user-ids ..."},
      {99, ENOENT, " socks4_connect: SOCKS request rejected for reason code 99\n ..."},
      {0, ENOENT, " socks4_connect: SOCKS request rejected for reason code 0\n ..."},
  };
  debug_bits bits(debug_connect);
  for (const outcome& c : cases) {
    SCOPED_TRACE(c.status);
    scripted_socks_server server({reply_with(c.status)});
    const gateway_proto gateway = socks_gateway(40, server.port());
    request_info req = request_for("127.0.0.9", 80);
    conn_state conn;
    captured_log log;
    errno = 0;
    unique_fd fd(socks4_connect(gateway, req, conn));
    const int error_number = errno;
    EXPECT_EQ(log.text(), c.logged);
    if (c.status == 90) {
      EXPECT_GE(fd.get(), 0);
    } else {
      EXPECT_EQ(fd.get(), -1);
      EXPECT_EQ(error_number, c.error_number);
    }
    fd.reset();
    EXPECT_EQ(server.finish(), "\x04\x01\x00\x50\x7f\x00\x00\x09"s + "anonymous\0"s);
    EXPECT_TRUE(server.client_closed()) << "a refused socket was left open";
  }
}

TEST(Socks4Connect, RefusalsAreSilentWithoutDebugBit2) {
  debug_bits bits(debug_request | debug_scan | debug_raw);
  scripted_socks_server server({reply_with(91)});
  const gateway_proto gateway = socks_gateway(40, server.port());
  request_info req = request_for("127.0.0.9", 80);
  conn_state conn;
  captured_log log;
  errno = 0;
  EXPECT_EQ(socks4_connect(gateway, req, conn), -1);
  EXPECT_EQ(errno, EINVAL);
  // Bit 16 still copies what went to the socket.
  EXPECT_EQ(log.text(), "\x04\x01\x00\x50\x7f\x00\x00\x09"s + "anonymous\0"s);
}

TEST(Socks4Connect, GrantedSocketCarriesTheDestinationsBytes) {
  // The destination speaks first, and its bytes come with the reply.
  scripted_socks_server server({reply_with(90) + "220 ready\r\n"});
  const gateway_proto gateway = socks_gateway(40, server.port());
  request_info req = request_for("127.0.0.9", 25);
  conn_state conn;
  unique_fd fd(socks4_connect(gateway, req, conn));
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(readable_within(fd.get(), wait_ms));
  char buffer[64] = {};
  EXPECT_EQ(read(fd.get(), buffer, sizeof buffer - 1), 11);
  EXPECT_STREQ(buffer, "220 ready\r\n");
}

TEST(Socks4Connect, ReplyInPiecesIsReadToItsEighthByte) {
  const std::vector<std::string> splits[] = {
      {"\x00\x5a\x00\x50"s, "\x7f\x00\x00\x01"s},
      {"\x00"s, "\x5a\x00\x50\x7f\x00\x00"s, "\x01"s},
  };
  for (const std::vector<std::string>& pieces : splits) {
    SCOPED_TRACE(pieces.size());
    scripted_socks_server server(pieces, 100);
    const gateway_proto gateway = socks_gateway(40, server.port());
    request_info req = request_for("127.0.0.9", 80);
    conn_state conn;
    unique_fd fd(socks4_connect(gateway, req, conn));
    EXPECT_GE(fd.get(), 0) << errno_text(errno);
  }
}

TEST(Socks4Connect, ReplyCutShortBeforeItsEighthByteFails) {
  struct broken { const char* what; std::vector<std::string> pieces; int error_number; };
  const broken cases[] = {
      {"too short", {"\x00\x5a\x00"s}, EPROTO},
      {"too short in two pieces", {"\x00\x5a"s, "\x00\x50\x7f"s}, EPROTO},
      {"closed unanswered", {}, ECONNRESET},
  };
  debug_bits bits(debug_connect);
  for (const broken& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_socks_server server(c.pieces, 50);
    const gateway_proto gateway = socks_gateway(40, server.port());
    request_info req = request_for("127.0.0.9", 80);
    conn_state conn;
    captured_log log;
    errno = 0;
    unique_fd fd(socks4_connect(gateway, req, conn));
    const int error_number = errno;
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(error_number, c.error_number);
    EXPECT_EQ(log.text(), "SOCKS4 negotiation read failed...");
    server.finish();
  }
}

TEST(Socks4Connect, Socks4aSendsTheNameWithoutLookingItUp) {
  // The all-ones dotted text fails every local lookup without asking a
  // resolver: reaching the SOCKS server shows that no lookup took place.
  scripted_socks_server server({reply_with(90)});
  const gateway_proto gateway = socks_gateway(41, server.port());
  request_info req = request_for("255.255.255.255", 8080);
  conn_state conn;
  unique_fd fd(socks4_connect(gateway, req, conn));
  EXPECT_GE(fd.get(), 0);
  fd.reset();
  EXPECT_EQ(server.finish(),
            "\x04\x01\x1f\x90\x00\x00\x00\x01"s + "anonymous\0"s + "255.255.255.255\0"s);
}

TEST(Socks4Connect, DestinationItCannotSendFailsBeforeContactingTheServer) {
  // SOCKS4 looks the destination up first (the all-ones dotted text fails
  // every lookup); SOCKS4A refuses a name too long for its packet.
  struct refused { int socks_version; std::string host; };
  const refused cases[] = {
      {40, "255.255.255.255"},
      {41, std::string(5120, 'h')},
  };
  for (const refused& c : cases) {
    SCOPED_TRACE(c.socks_version);
    const unique_fd listener = loopback_listener();
    ASSERT_GE(listener.get(), 0);
    const gateway_proto gateway = socks_gateway(c.socks_version, bound_port(listener.get()));
    request_info req = request_for(c.host.c_str(), 80);
    conn_state conn;
    errno = 0;
    EXPECT_EQ(socks4_connect(gateway, req, conn), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(readable_within(listener.get(), 0)) << "the SOCKS server was contacted";
  }
}

TEST(Socks4Connect, ParentProxyBehindTheServerIsTheDestination) {
  struct via { int socks_version; std::string request; };
  const via cases[] = {
      {40, "\x04\x01\x0c\x38\x7f\x00\x00\x03"s + "anonymous\0"s},
      {41, "\x04\x01\x0c\x38\x00\x00\x00\x01"s + "anonymous\0"s + "127.0.0.3\0"s},
  };
  for (const via& c : cases) {
    SCOPED_TRACE(c.socks_version);
    scripted_socks_server server({reply_with(90)});
    gateway_proto gateway = socks_gateway(c.socks_version, server.port());
    gateway.parent_host = "127.0.0.3";
    gateway.parent_port = 3128;
    // The request's own host is never looked up nor sent.
    request_info req = request_for("255.255.255.255", 80);
    conn_state conn;
    unique_fd fd(socks4_connect(gateway, req, conn));
    EXPECT_GE(fd.get(), 0);
    fd.reset();
    EXPECT_EQ(server.finish(), c.request);
  }
}

TEST(Socks4Connect, GatewayWithoutServerIsEinval) {
  struct misconfigured { std::optional<std::string> host; int port; const char* logged; };
  const misconfigured cases[] = {
      {std::nullopt, 1080, " socks4_connect: NULL gateway host specified\n"},
      {"", 1080, " socks4_connect: NULL gateway host specified\n"},
      {"127.0.0.1", 0, " socks4_connect: invalid gateway port specified\n"},
      {"127.0.0.1", -1, " socks4_connect: invalid gateway port specified\n"},
      {std::nullopt, 0,
       " socks4_connect: NULL gateway host specified\n"
       " socks4_connect: invalid gateway port specified\n"},
  };
  request_info req = request_for("127.0.0.9", 80);
  conn_state conn;
  for (int bits : {0, int{debug_connect}}) {
    debug_bits set(bits);
    for (const misconfigured& c : cases) {
      SCOPED_TRACE(c.logged);
      gateway_proto gateway = gateway_table[3];
      gateway.socks_host = c.host;
      gateway.socks_port = c.port;
      captured_log log;
      errno = 0;
      EXPECT_EQ(socks4_connect(gateway, req, conn), -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(log.text(), bits ? c.logged : "");
    }
  }
}

TEST(Socks4Connect, UnreachableServerLeavesTheConnectError) {
  const support::refused_port closed;
  ASSERT_GT(closed.port(), 0);
  const gateway_proto gateway = socks_gateway(40, closed.port());
  request_info req = request_for("127.0.0.9", 80);
  conn_state conn;
  errno = 0;
  EXPECT_EQ(socks4_connect(gateway, req, conn), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(Socks4Connect, MissingDestinationHostIsEinval) {
  for (int version : {40, 41}) {
    SCOPED_TRACE(version);
    const unique_fd listener = loopback_listener();
    ASSERT_GE(listener.get(), 0);
    const gateway_proto gateway = socks_gateway(version, bound_port(listener.get()));
    request_info req = request_for("", 80);
    conn_state conn;
    errno = 0;
    EXPECT_EQ(socks4_connect(gateway, req, conn), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(readable_within(listener.get(), 0)) << "the SOCKS server was contacted";
  }
}

}  // namespace
}  // namespace mordane
