// core/replies_test.cc: the bytes of the proxy's own replies, what comes from
// the request shown in them only as text, the access record of what was
// sent, sending over a stream that takes bytes a few at a time or a
// non-blocking socket that takes little or nothing, and the close that lets a
// browser still sending read its reply.
#include "core/replies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace mordane {
namespace {

// What a browser may put into a host or URL: markup, an entity, quotes and a
// line end followed by what would be a header line.
constexpr std::string_view hostile = "h<i>&\"'\r\nSet-Cookie: a=1";
constexpr std::string_view hostile_shown = "h&lt;i&gt;&amp;&quot;'\r\nSet-Cookie: a=1";
constexpr std::string_view reason = "r<&>";
constexpr std::string_view reason_shown = "r&lt;&amp;&gt;";

constexpr std::string_view page_top =
    "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
    "<h1><center><strong>Internet M<small>ORD<i><font color=\"red\">ANE</font></i></small>"
    "</strong></center></h1>";

std::string shown(std::string text) {
  for (const auto& [mark, with] : {std::pair<std::string_view, std::string_view>{"H", hostile_shown},
                                   {"R", reason_shown}})
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + with.size()))
      text.replace(at, mark.size(), with);
  return text;
}

// Each page: its header, title and heading, and its message, where H stands
// for the hostile host as shown and R for the reason as shown.
TEST(Pages, EachPageIsExactlyItsHeaderAndMarkupWithTheRequestShownAsText) {
  struct page_case {
    const char* name;
    std::string page;
    std::string_view head;     // up to the end of the head element
    std::string_view message;  // after the heading, to the end
  };
  const page_case cases[] = {
      {"connect failed", connect_failed_page(hostile, reason),
       "HTTP/1.0 503 Connect failed\nContent-Type: text/html\n\n<html>\n<head>\n"
       "<title>Internet Mordane: Connect failed</title>\n</head>\n",
       "TCP connection to 'H' failed: R.\n<br></body>\n</html>\n"},
      {"no such domain", no_such_domain_page(hostile),
       "HTTP/1.0 404 Non-existent domain\nContent-Type: text/html\n\n<html>\n<head>\n"
       "<title>Internet Mordane: Non-existent domain</title>\n</head>\n",
       "No such domain: H\n</body>\n</html>\n"},
      {"origin refused", origin_refused_page(hostile, reason),
       "HTTP/1.0 502 Server certificate refused\nContent-Type: text/html\n\n<html>\n<head>\n"
       "<title>Internet Mordane: Server certificate refused</title>\n</head>\n",
       "The TLS connection to 'H' failed, so nothing was sent to it: R.\n<p>To leave this "
       "site to the browser, add the line <code>~H</code> to the inspectfile.\n"
       "<br></body>\n</html>\n"},
      {"no certificate", no_certificate_page(hostile, reason),
       "HTTP/1.0 503 No certificate\nContent-Type: text/html\n\n<html>\n<head>\n"
       "<title>Internet Mordane: No certificate</title>\n</head>\n",
       "No certificate for 'H' could be had to inspect it: R.\n<br></body>\n</html>\n"},
      {"misdirected", misdirected_page(hostile, reason),
       "HTTP/1.0 421 Misdirected Request\nContent-Type: text/html\n\n<html>\n<head>\n"
       "<title>Internet Mordane: Misdirected Request</title>\n</head>\n",
       "This connection carries requests for 'H' only, not for 'R'.\n<br></body>\n</html>\n"},
  };
  for (const page_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.page, std::string(c.head) + std::string(page_top) + shown(std::string(c.message)));
  }
}

TEST(Replies, TheConnectReplyNamesTheBuild) {
  const build_variant saved = active_variant;
  for (const build_variant& variant : {plain_build, gif_build}) {
    active_variant = variant;
    EXPECT_EQ(connect_reply(), std::string("HTTP/1.0 200 Connection established\nProxy-Agent: ") +
                                   variant.version_text + "\n\n");
  }
  active_variant = saved;
  EXPECT_EQ(std::string(plain_build.version_text), "ZQ/2.0.1");
  EXPECT_EQ(std::string(gif_build.version_text), "ZQ/2.0.1-GIF");
}

// The image is a whole GIF: walked block by block, it is one 1x1 image whose
// one colour is transparent, and it ends where its trailer is.
TEST(Replies, TheImageIsAOnePixelTransparentGif) {
  constexpr std::string_view header = "HTTP/1.0 200 OK\r\nContent-type: image/gif\r\n\r\n";
  ASSERT_EQ(image_reply.substr(0, header.size()), header);
  const std::string_view gif = image_reply.substr(header.size());
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(gif.at(at)); };
  ASSERT_EQ(gif.substr(0, 6), "GIF89a");
  EXPECT_EQ(byte(6) | byte(7) << 8, 1);  // width
  EXPECT_EQ(byte(8) | byte(9) << 8, 1);  // height
  std::size_t at = 13;
  if (byte(10) & 0x80) at += 3u << ((byte(10) & 7) + 1);  // the global colour table
  bool transparent = false;
  int images = 0;
  while (at < gif.size() && byte(at) != 0x3b) {
    if (byte(at) == 0x21) {  // an extension: label, then sub-blocks
      if (byte(at + 1) == 0xf9) transparent = (byte(at + 3) & 1) != 0;
      at += 2;
    } else {
      ASSERT_EQ(byte(at), 0x2c) << "at " << at;  // an image descriptor
      ++images;
      EXPECT_EQ(byte(at + 5) | byte(at + 6) << 8, 1);
      EXPECT_EQ(byte(at + 7) | byte(at + 8) << 8, 1);
      at += 11;  // the descriptor and the LZW code size, then sub-blocks
    }
    while (byte(at) != 0) at += byte(at) + 1u;
    ++at;
  }
  EXPECT_EQ(at, gif.size() - 1) << "the trailer ends the image";
  EXPECT_EQ(images, 1);
  EXPECT_TRUE(transparent);
}

// The browser's end of a connection whose other end conn writes to.
struct browser_pair {
  int browser = -1;
  conn_state conn;
  browser_pair() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
      browser = ends[0];
      conn.client_fd = ends[1];
    }
  }
  ~browser_pair() {
    if (browser >= 0) close(browser);
    if (conn.client_fd >= 0) close(conn.client_fd);
  }
  std::string take(std::size_t size) const {
    std::string got(size, '\0');
    std::size_t have = 0;
    while (have < size) {
      const ssize_t n = recv(browser, got.data() + have, size - have, MSG_DONTWAIT);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    got.resize(have);
    return got;
  }
};

// The access log's STATUS is read from the reply's first line, and BYTES
// counts what was sent, added up over the replies of a request.
TEST(AnswerBrowser, RecordsTheAnswerTheStatusOfTheFirstLineAndTheBytesSent) {
  struct status_case {
    std::string reply;
    int status;
  };
  const status_case cases[] = {
      {std::string(invalid_request_reply), 400},
      {std::string(image_reply), 200},
      {connect_failed_page("h:80", "Connection refused"), 503},
      {no_such_domain_page("h"), 404},
      {misdirected_page("h", "i"), 421},
      {"HTTP/1.0 202 Blocked\n\n", 202},
      {"HTTP/1.0 20x Odd\n\n", 0},
      {"HTTP/1.0 20", 0},
      {"garbage", 0},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 24));
    browser_pair pair;
    ASSERT_GE(pair.browser, 0);
    pair.conn.access.bytes = 5;  // sent before, by an earlier reply of the request
    EXPECT_EQ(answer_browser(pair.conn, access_answer::blocked, c.reply),
              static_cast<int>(c.reply.size()));
    EXPECT_EQ(pair.conn.access.answer, access_answer::blocked);
    EXPECT_EQ(pair.conn.access.status, c.status);
    EXPECT_EQ(pair.conn.access.bytes, 5 + c.reply.size());
    EXPECT_EQ(pair.take(c.reply.size() + 1), c.reply);
  }
}

TEST(AnswerBrowser, ABrowserThatHasGoneAddsNoBytes) {
  const auto before = signal(SIGPIPE, SIG_IGN);
  browser_pair pair;
  ASSERT_GE(pair.browser, 0);
  close(pair.browser);
  pair.browser = -1;
  EXPECT_EQ(answer_browser(pair.conn, access_answer::no_domain, no_such_domain_page("h")), -1);
  EXPECT_EQ(pair.conn.access.answer, access_answer::no_domain);
  EXPECT_EQ(pair.conn.access.status, 404);
  EXPECT_EQ(pair.conn.access.bytes, 0u);
  signal(SIGPIPE, before);
}

// A stream (TLS toward the browser) that takes at most a few bytes per write
// and is interrupted now and then, or fails once it has taken some.
struct trickle {
  std::string taken;
  std::size_t fail_after = std::string::npos;
  int calls = 0;
};
long trickle_write(int, void* session, const char* bytes, std::size_t length) {
  trickle& t = *static_cast<trickle*>(session);
  if (++t.calls % 3 == 0) {
    errno = EINTR;
    return -1;
  }
  if (t.taken.size() >= t.fail_after) {
    errno = ECONNRESET;
    return -1;
  }
  const std::size_t n = std::min({length, std::size_t{7}, t.fail_after - t.taken.size()});
  t.taken.append(bytes, n);
  return static_cast<long>(n);
}
const stream_ops trickle_ops = {.name = "trickle",
                                .read = nullptr,
                                .write = trickle_write,
                                .shutdown_write = nullptr,
                                .pending = nullptr,
                                .events = nullptr};

TEST(StreamSend, AStreamTakingAFewBytesAtATimeGetsAllOrSaysHowMuch) {
  const std::string page = connect_failed_page("h:443", "Connection refused");
  struct send_case {
    std::size_t fail_after;
    int sent;  // what stream_send says
  };
  const send_case cases[] = {
      {std::string::npos, static_cast<int>(page.size())},
      {100, 100},
      {0, -1},
  };
  for (const send_case& c : cases) {
    SCOPED_TRACE(c.fail_after);
    trickle t{.taken = {}, .fail_after = c.fail_after};
    const byte_stream side = {.fd = -1, .ops = &trickle_ops, .session = &t};
    EXPECT_EQ(stream_send(side, page), c.sent);
    EXPECT_EQ(t.taken, page.substr(0, c.sent < 0 ? 0 : static_cast<std::size_t>(c.sent)));
  }
}

// A connected loopback TCP pair, both ends with bounded waits.
struct tcp_pair {
  int browser = -1;
  int proxy = -1;
  tcp_pair() {
    const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (bind(listening, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        listen(listening, 1) == 0 &&
        getsockname(listening, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
      browser = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(browser, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
        proxy = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    }
    close(listening);
    const timeval limit = {.tv_sec = 10, .tv_usec = 0};
    for (const int fd : {browser, proxy}) {
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
  }
  ~tcp_pair() {
    for (const int fd : {browser, proxy})
      if (fd >= 0) close(fd);
  }
};

// A reply sent before the request's body was read (a refusal of an upload,
// bytes pipelined behind a request): closing with those bytes unread would
// reset the connection, and the browser would see an error instead of the
// reply. The close reads what the browser sends, up to what it declared.
TEST(LingerClose, ABrowserStillSendingGetsTheWholeReplyAndAnOrderlyEnd) {
  struct linger_case {
    std::uint64_t declared;  // the request body's declared length
    std::size_t sent;        // what the browser sends after its header
  };
  const linger_case cases[] = {
      {0, 256 * 1024},  // pipelined bytes, within the bound of every close
      // A declared upload beyond that bound, and more than the sockets'
      // buffers hold, so that the browser is still sending when the close comes.
      {24 << 20, (24 << 20) - 1000},
  };
  const auto before = signal(SIGPIPE, SIG_IGN);
  for (const linger_case& c : cases) {
    SCOPED_TRACE(c.sent);
    tcp_pair pair;
    ASSERT_GE(pair.proxy, 0);
    int send_error = 0;
    std::string got;
    int end = -1;  // the last recv: 0 for an orderly end
    std::thread browser([&] {
      const std::string body(c.sent, 'b');
      for (std::size_t done = 0; done < body.size();) {
        const ssize_t n = send(pair.browser, body.data() + done, body.size() - done, 0);
        if (n <= 0) {
          send_error = errno;
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      char block[4096];
      ssize_t n;
      while ((n = recv(pair.browser, block, sizeof block, 0)) > 0)
        got.append(block, static_cast<std::size_t>(n));
      end = n < 0 ? errno : 0;
      shutdown(pair.browser, SHUT_WR);  // the browser closes once it has the reply
    });
    const std::string reply = no_such_domain_page("h");
    ASSERT_EQ(send(pair.proxy, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
    linger_close(pair.proxy, c.declared);
    close(pair.proxy);
    pair.proxy = -1;
    browser.join();
    EXPECT_EQ(send_error, 0) << strerror(send_error);
    EXPECT_EQ(got, reply);
    EXPECT_EQ(end, 0) << strerror(end);
  }
  signal(SIGPIPE, before);
}

// A side in non-blocking mode, as the request loop keeps the browser's: a
// socket pair whose far end the test reads, or does not.
TEST(StreamSend, AllOfAReplyLargerThanTheSocketTakesReachesTheReader) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const unique_fd proxy(pair[0]), reader(pair[1]);
  ASSERT_TRUE(sock_nonblocking(proxy.get()));
  const int small = 4096;
  setsockopt(proxy.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const timeval limit = {.tv_sec = 10, .tv_usec = 0};
  setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply(1 << 20, '\0');
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  std::thread reading([&] {
    char block[1000];  // the reader takes little at a time
    for (ssize_t n; got.size() < reply.size() && (n = read(reader.get(), block, sizeof block)) > 0;)
      got.append(block, static_cast<std::size_t>(n));
  });
  const int sent = stream_send({.fd = proxy.get()}, reply);
  reading.join();
  EXPECT_EQ(sent, static_cast<int>(reply.size()));
  EXPECT_TRUE(got == reply) << "the reader got " << got.size() << " bytes";
}

TEST(StreamSend, ReaderThatWentAwayEndsTheSendingWithItsError) {
  const auto before = signal(SIGPIPE, SIG_IGN);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const unique_fd proxy(pair[0]);
  ASSERT_TRUE(sock_nonblocking(proxy.get()));
  close(pair[1]);
  EXPECT_EQ(stream_send({.fd = proxy.get()}, std::string(1 << 20, 'x')), -1);
  EXPECT_EQ(errno, EPIPE);
  signal(SIGPIPE, before);
}

TEST(StreamSend, SideThatTakesNothingForIdleTimeoutIsGivenUp) {
  const int saved = settings.idle_timeout;
  settings.idle_timeout = 1;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const unique_fd proxy(pair[0]), reader(pair[1]);
  ASSERT_TRUE(sock_nonblocking(proxy.get()));
  // Nothing is read: once the buffers are full the send waits, then gives up
  // with what went.
  const std::string reply(4 << 20, 'x');
  const int sent = stream_send({.fd = proxy.get()}, reply);
  settings.idle_timeout = saved;
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(reply.size()));
}

}  // namespace
}  // namespace mordane
