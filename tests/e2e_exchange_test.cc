// tests/e2e_exchange_test.cc: what servers and browsers send that must not get
// past the rules or lose data: interim responses, the request body's framing,
// continuation lines, half-closed connections, failures inside the relay, bytes
// behind a CONNECT header, and the proxy's own replies to a browser that is
// still sending.
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/filters_support.h"
#include "tests/support/harness.h"
#include "tests/support/load_support.h"

namespace mordane::e2e {
namespace {

// A server on 127.0.0.1 that runs a script on each connection it accepts, one
// after the other, until it is destroyed.
class scripted_peer {
 public:
  // Binding to port 0 lets the kernel choose a port, which getsockname reads back before the
  // thread starts, so authority() and url() can be used as soon as the constructor returns. If the
  // setup fails, the test gets a failure, no thread runs and the port stays 0.
  explicit scripted_peer(std::function<void(int fd)> script) : script_(std::move(script)) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback_sockaddr(0);
    socklen_t len = sizeof addr;
    if (listen_.get() < 0 || ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 8) != 0 ||
        getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "scripted peer: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    // One thread both accepts and runs the script, so a script that takes long keeps later
    // connections waiting in the listen queue.
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // Waiting at most 50 ms at a time brings the loop back to stop_ regularly. A plain
        // blocking accept would keep the destructor's join from returning when no one connects.
        if (!wait_for(listen_.get(), POLLIN, 50)) continue;
        // The descriptor belongs to this round and is closed when it ends, so a script must not
        // close it. It is non-blocking: a script that calls recv itself has to wait for input
        // first.
        unique_fd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.get() >= 0) script_(fd.get());
        ++served_;
      }
    });
  }
  ~scripted_peer() {
    // The flag must be set before the join, or the loop would not end. A script already running is
    // not interrupted, so the join waits for it to return. When the setup failed there is no
    // thread, hence the joinable test.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return "http://" + authority() + std::string(path); }
  int served() const { return served_.load(); }

 private:
  // Called on thread_, not on the test's thread, so whatever it captures has to stay valid until
  // the destructor has joined.
  std::function<void(int)> script_;
  unique_fd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Closes fd so that the peer gets a reset.
void reset_connection(int fd) {
  // Only the option is set here; the reset goes out when the owner of fd closes it later. With
  // lingering on and a time of zero, that close throws away unsent data and sends a reset instead
  // of the orderly end of the stream.
  const linger abort_at_once = {.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
}

// ok_response(body) as the browser gets it through the proxy.
std::string relayed_ok(std::string_view body) {
  // The proxy's own mark on the reply is the Connection: close at the end of the header. For the
  // body "one" the length line reads Content-Length: 3.
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

class Exchange : public ProxyTest {
 protected:
  // A plain request still goes through: the listener survived what came before.
  void expect_still_serving() {
    // Needs a proxy that is already running. The origin is new and has a text of its own, so a
    // reply meant for an earlier request of the test cannot be mistaken for this one.
    origin_server origin({.pieces = {ok_response("still serving")}});
    EXPECT_EQ(fetch_raw(port, "GET " + origin.url("/next") + " HTTP/1.0\r\n\r\n"),
              relayed_ok("still serving"));
  }
};

// ---------------------------------------------------------------------------
// Interim responses.

TEST_F(Exchange, EveryInterimHeaderAndTheFinalOneAreRebuilt) {
  const std::string jar = dir.file("jar");
  // One request per connection: the reference the persistent connections
  // are compared with (e2e_keepalive_test).
  ASSERT_TRUE(start_proxy({"jarfile " + jar, "keep-alive 0"}));
  const std::string early =
      "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\nSet-Cookie: early=1\r\n\r\n";
  // Compared with the header above, the Set-Cookie line is gone and Connection: close is added
  // behind the lines that stay.
  const std::string early_rebuilt =
      "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\nConnection: close\r\n\r\n";
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string go_on_rebuilt = "HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n";
  const std::string final_header =
      "HTTP/1.1 200 OK\r\nSet-Cookie: final=2\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n";
  // The server's keep-alive is not passed on: its Connection line is dropped and the proxy's close
  // stands at the end.
  const std::string final_rebuilt = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";
  struct interim_case {
    const char* what;
    origin_reply reply;
    std::string expected;
  };
  // In the last case the cuts fall inside header lines: 30 bytes of the early header end right
  // after "Link", and 25 bytes of the final one end after "Set-Cook". The proxy has to join the
  // reads before it can recognise the cookie line. The pauses help the pieces arrive as separate
  // reads.
  const interim_case cases[] = {
      {"103 and the final header in one piece",
       {.pieces = {early + final_header + "ok"}},
       early_rebuilt + final_rebuilt + "ok"},
      {"two 100 and the final header, each alone",
       {.pieces = {go_on, go_on, final_header + "ok"}, .pause_ms = 50},
       go_on_rebuilt + go_on_rebuilt + final_rebuilt + "ok"},
      {"headers split across reads",
       {.pieces = {early.substr(0, 30), early.substr(30) + final_header.substr(0, 25),
                   final_header.substr(25) + "ok"},
        .pause_ms = 50},
       early_rebuilt + final_rebuilt + "ok"},
  };
  for (const interim_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The proxy keeps running across the cases with one jar, which is compared whole below, so
    // cookies of the case before must be cleared first.
    ASSERT_TRUE(write_file(jar, ""));
    origin_server origin(c.reply);
    EXPECT_EQ(fetch_raw(port, "GET " + origin.url("/early") + " HTTP/1.1\r\n\r\n"), c.expected);
    // Every Set-Cookie was recorded, interim ones too, and none reached the browser.
    const std::string cookies = c.expected.find("103") != std::string::npos
                                    ? "127.0.0.1\tearly=1\n127.0.0.1\tfinal=2\n"
                                    : "127.0.0.1\tfinal=2\n";
    // A jar line is the server's host, a tab and the cookie. Only the cases with a 103 carry the
    // early cookie, and it must stand before the final one, in the order the headers came.
    EXPECT_EQ(read_file(jar), cookies);
  }
}

TEST_F(Exchange, SwitchingProtocolsIsTheFinalHeader) {
  ASSERT_TRUE(start_proxy({}));
  // What follows a 101 belongs to the new protocol and passes unchanged.
  const std::string after = "HTTP/1.1 200 OK\r\nSet-Cookie: inside=1\r\n\r\nframes";
  origin_server origin(
      {.pieces = {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x-test\r\n\r\n" + after}});
  // The 101 header itself is still rebuilt, but it gains Connection: Upgrade where other responses
  // get close.
  EXPECT_EQ(fetch_raw(port, "GET " + origin.url("/up") + " HTTP/1.1\r\nUpgrade: x-test\r\n\r\n"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x-test\r\nConnection: Upgrade\r\n\r\n" + after);
}

// ---------------------------------------------------------------------------
// One request per connection (keep-alive 0, the reference): exactly the
// declared body reaches the server. With persistent connections the bytes
// behind it are the next request (e2e_keepalive_test).

TEST_F(Exchange, OnlyTheDeclaredBodyReachesTheServer) {
  ASSERT_TRUE(start_proxy({"keep-alive 0"}));
  struct framing_case {
    const char* what;
    std::string request;  // given the URL
    std::string behind;   // sent right behind it, never to reach the server
    std::string expected; // what the server gets, given the path
  };
  // A complete request of its own, with a cookie, so that any part of it passed on would show up
  // in what the server received.
  const std::string second = "GET http://127.0.0.1/blocked HTTP/1.0\r\nCookie: secret=1\r\n\r\n";
  // Functions rather than ready texts, because each request contains the URL of an origin that is
  // created only inside the loop.
  const std::vector<std::function<framing_case(const std::string&)>> cases = {
      [&](const std::string& url) {
        return framing_case{"a GET", "GET " + url + " HTTP/1.0\r\n\r\n", second,
                            "GET /one HTTP/1.0\r\nConnection: close\r\n\r\n"};
      },
      [&](const std::string& url) {
        return framing_case{
            "a Content-Length body",
            "POST " + url + " HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", second,
            "POST /one HTTP/1.0\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"};
      },
      [&](const std::string& url) {
        // Three equal values, spread over a repeated line and a list, still agree on one length of
        // 3. The body is therefore "abc", and "def" behind it must be dropped together with the
        // second request. Both header lines pass as they came.
        return framing_case{"equal Content-Length values",
                            "POST " + url +
                                " HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 3, 3\r\n\r\nabc",
                            "def" + second,
                            "POST /one HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 3, 3\r\n"
                            "Connection: close\r\n\r\nabc"};
      },
      [&](const std::string& url) {
        // Chunk sizes are hexadecimal, so 10 announces the sixteen characters 0123456789abcdef.
        // The body does not end at the 0 line: the trailer X-Sum and the empty line behind it
        // still belong to it and must reach the server.
        const std::string body = "5;name=value\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\nX-Sum: 1\r\n\r\n";
        return framing_case{
            "a chunked body through its trailer",
            "POST " + url + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body, second,
            "POST /one HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + body};
      },
  };
  // The second pass sends each byte alone, so header lines, chunk sizes and line ends may be split
  // at any place. The result must be the same as in one piece.
  for (const bool byte_by_byte : {false, true}) {
    for (const auto& make : cases) {
      // The origin keeps its connection open after replying, so bytes the proxy passes on late are
      // still recorded.
      origin_server origin({.pieces = {ok_response("one")}, .end = reply_end::wait_close});
      const framing_case c = make(origin.url("/one"));
      SCOPED_TRACE(std::string(c.what) + (byte_by_byte ? ", byte by byte" : ", in one piece"));
      raw_client browser(port);
      ASSERT_TRUE(browser.connected());
      ASSERT_TRUE(browser.send(c.request + c.behind, byte_by_byte));
      EXPECT_EQ(browser.read_exactly(relayed_ok("one").size()), relayed_ok("one"));
      // The server's view: all it got until the proxy hung up.
      browser.half_close();
      // The record is complete only once the connection is over, so it must not be read before
      // this returns.
      ASSERT_TRUE(origin.wait_served(1));
      const origin_request got = origin.requests().at(0);
      // Both parts are joined because surplus bytes could arrive before or after the reply; either
      // way they would make the text longer than expected.
      EXPECT_EQ(got.bytes + got.after_reply, c.expected);
    }
  }
  expect_still_serving();
}

TEST_F(Exchange, UncertainBodyLengthGets400) {
  ASSERT_TRUE(start_proxy({}));
  origin_server origin({.pieces = {ok_response("never")}});
  // With these headers a proxy and a server could place the end of the body differently: "5, 6"
  // may mean five bytes or six, and what lies between would be read as the start of another
  // request. The list holds contradictions in both orders, values that are not plain numbers, a
  // space before the colon, a continuation line that adds a second value, and codings that do not
  // end in chunked.
  const char* headers[] = {
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Content-Length: 5, 6\r\n",
      "Content-Length: 5x\r\n",
      "Content-Length: -1\r\n",
      "Content-Length:\r\n",
      "Content-Length : 5\r\n",
      "Content-Length: 5\r\n 6\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
  };
  for (const char* header : headers) {
    SCOPED_TRACE(header);
    EXPECT_EQ(fetch_raw(port, "POST " + origin.url("/x") + " HTTP/1.1\r\n" + header +
                                  "\r\n5\r\nhello\r\n0\r\n\r\n"),
              invalid_request_reply);
  }
  // The 400 alone would not be enough: none of these requests may have reached the server, not
  // even its header.
  EXPECT_TRUE(origin.requests().empty());
  expect_still_serving();
}

// A server that asks for the body with 100 Continue, then reads it and tells
// how much came.
void continue_then_count(int fd) {
  std::string rest;
  // Body bytes that arrive together with the header land in rest. They are handed to recv_stream
  // below, or the count would come out short.
  const std::optional<std::string> header = recv_header(fd, &rest);
  if (!header) return;
  const std::uint64_t length = content_length(*header).value_or(0);
  // The 100 goes out only if the Expect line came through the proxy, so the test covers both
  // directions: the request for a go-ahead and the go-ahead itself.
  if (header->find("Expect: 100-continue") != std::string::npos &&
      !send_bytes(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
    return;
  stream_sum sum;
  const std::uint64_t taken = recv_stream(fd, length, &sum, rest);
  send_bytes(fd, response_with(body_report(taken, sum.value())));
}

TEST_F(Exchange, ExpectContinueUploadWithCurl) {
  ASSERT_TRUE(start_proxy({}));
  scripted_peer origin(continue_then_count);
  const std::string body = stream_piece(5, 0, 3 * mib);
  ASSERT_TRUE(write_file(dir.file("upload.bin"), body));
  // curl waits up to 9 s for the 100 Continue before it sends the body anyway.
  const run_result r = run_curl(port, {"-S", "--expect100-timeout", "9", "-H", "Expect: 100-continue",
                                       "--data-binary", "@" + dir.file("upload.bin"),
                                       origin.url("/upload")},
                                dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // The server reports the number of bytes and their checksum, and both must match what is worked
  // out here from the same body. A lost byte or a changed one would be noticed.
  EXPECT_EQ(r.out, body_report(body.size(), sum_of(body)));
}

// ---------------------------------------------------------------------------
// Continuation lines.

TEST_F(Exchange, ContinuationLinesGoWithTheLineBeforeThem) {
  ASSERT_TRUE(start_proxy({}));
  // The reply tests the same rule in the other direction. If only the Set-Cookie line were
  // removed, " secret=2" would attach to whatever line then stands before it and still carry the
  // cookie's value to the browser.
  origin_server origin({.pieces = {"HTTP/1.0 200 OK\r\nSet-Cookie: a=1\r\n secret=2\r\n"
                                   "X-Kept: 1\r\n\t2\r\nContent-Length: 2\r\n\r\nok"}});
  // The Cookie line goes and its continuation with it; the replaced
  // User-Agent loses its old continuation; Accept passes with its own.
  const std::string got = fetch_raw(port, "GET " + origin.url("/c") +
                                              " HTTP/1.0\r\nCookie: a=1\r\n secret=2\r\n"
                                              "Accept: */*\r\n\ttext/html\r\n"
                                              "User-Agent: Foo\r\n bar\r\n\r\n");
  EXPECT_EQ(origin.request(), "GET /c HTTP/1.0\r\nAccept: */*\r\n\ttext/html\r\n"
                              "User-Agent: Mozilla (OS/2; I; OS/2 Warp)\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nX-Kept: 1\r\n\t2\r\nContent-Length: 2\r\n"
                 "Connection: close\r\n\r\nok");
}

// ---------------------------------------------------------------------------
// Half-close.

TEST_F(Exchange, BrowserThatHalfClosesAfterItsRequestGetsTheResponse) {
  ASSERT_TRUE(start_proxy({}));
  origin_server origin({.pieces = {ok_response("answered")}});
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.send("GET " + origin.url("/n") + " HTTP/1.0\r\n\r\n"));
  browser.half_close();  // as nc -N does
  // The half-close ends only the browser's sending side. The proxy must not take the end of its
  // input for a browser that has gone, since the reply is still to be delivered.
  EXPECT_EQ(browser.read_until_close(), relayed_ok("answered"));
  EXPECT_EQ(origin.request(), "GET /n HTTP/1.0\r\nConnection: close\r\n\r\n");
}

// A server that reads until the end of the stream and only then answers.
void count_until_end(int fd) {
  // The answer depends on the end of the stream coming through the proxy. If the proxy kept the
  // browser's half-close to itself, this would still be waiting for more.
  const received got = recv_until_close(fd);
  send_bytes(fd, "got " + std::to_string(got.bytes.size()) + " bytes: " + got.bytes);
}

TEST_F(Exchange, TunnelPassesTheEndOfEachDirectionOn) {
  ASSERT_TRUE(start_proxy({}));
  scripted_peer origin(count_until_end);
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.send("CONNECT " + origin.authority() + " HTTP/1.0\r\n\r\n"));
  const std::string reply = connect_established_reply(mordane_bin);
  // Exactly the length of the proxy's reply is read, so bytes from inside the tunnel stay unread
  // for the check at the end.
  ASSERT_EQ(browser.read_exactly(reply.size()), reply);
  ASSERT_TRUE(browser.send("ping"));
  browser.half_close();
  EXPECT_EQ(browser.read_until_close(), "got 4 bytes: ping");
}

// ---------------------------------------------------------------------------
// The relay's failures.

TEST_F(Exchange, ServerResettingInsideATunnelGetsNoPage) {
  ASSERT_TRUE(start_proxy({}));
  // The script waits for the five bytes of "hello" before it resets, so the tunnel is known to be
  // open and to have carried data when the failure happens.
  scripted_peer origin([](int fd) {
    std::string got;
    char buf[64];
    while (got.size() < 5 && wait_for(fd, POLLIN, wait_ms)) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    reset_connection(fd);
  });
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.send("CONNECT " + origin.authority() + " HTTP/1.0\r\n\r\n"));
  const std::string reply = connect_established_reply(mordane_bin);
  ASSERT_EQ(browser.read_exactly(reply.size()), reply);
  ASSERT_TRUE(browser.send("hello"));
  // Nothing of the proxy's own goes inside the tunnel.
  EXPECT_EQ(browser.read_until_close(), "");
  // The log is the only place where this failure may show, and it has to name the reading side,
  // the one on which the reset arrived.
  EXPECT_TRUE(wait_for_log(label() + ": read from: 127.0.0.1 failed: Connection reset by peer\n"))
      << log();
}

TEST_F(Exchange, ServerThatStopsReadingAndResetsIsAFailedWrite) {
  ASSERT_TRUE(start_proxy({}));
  scripted_peer origin([](int fd) {
    std::string rest;
    if (!recv_header(fd, &rest)) return;
    // The upload fills the buffers on the way, then the server resets.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reset_connection(fd);
  });
  // The size has to be larger than all the buffers on the way can hold, so that the proxy still
  // has data to write when the server resets.
  const std::uint64_t size = 40 * mib;
  unique_fd browser = connect_loopback(port);
  ASSERT_TRUE(browser.get() >= 0);
  // Sending needs a thread of its own: the upload stalls while the server does not read, and this
  // thread must be free to receive whatever the proxy sends in the meantime.
  std::thread sender([&] {
    if (send_bytes(browser.get(), "POST " + origin.url("/up") + " HTTP/1.0\r\nContent-Length: " +
                                   std::to_string(size) + "\r\n\r\n"))
      send_stream(browser.get(), 3, size);
  });
  const received got = recv_until_close(browser.get());
  // The sender uses browser, origin and size by reference, so it must have ended before any of
  // them goes out of scope.
  sender.join();
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(wait_for_log(label() + ": write to: 127.0.0.1 failed: ")) << log();
  // The same reset could also be noticed on the reading side. Only the failed write may be logged,
  // since sending the upload is what broke off.
  EXPECT_EQ(log().find(": read from: "), std::string::npos) << log();
}

TEST_F(Exchange, BrowserThatResetsDuringADownloadIsAFailedWrite) {
  ASSERT_TRUE(start_proxy({}));
  scripted_peer origin([](int fd) {
    std::string rest;
    if (!recv_header(fd, &rest)) return;
    // Far more than the browser is going to take, so the proxy is still in the middle of writing
    // when the browser goes away.
    const std::uint64_t size = 256 * mib;
    if (send_bytes(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"))
      send_stream(fd, 9, size);
  });
  {
    // The block sets the moment of the reset: reset_connection only prepares it, and the closing
    // brace destroys browser and so closes the socket. The log can be checked only after that.
    unique_fd browser = connect_loopback(port);
    ASSERT_TRUE(browser.get() >= 0);
    ASSERT_TRUE(send_bytes(browser.get(), "GET " + origin.url("/down") + " HTTP/1.0\r\n\r\n"));
    std::string rest;
    ASSERT_TRUE(recv_header(browser.get(), &rest));
    stream_sum some;
    // Taking one mebibyte first makes sure that the relay is really under way, not just the
    // header, before the connection breaks.
    recv_stream(browser.get(), mib, &some, rest);
    reset_connection(browser.get());
  }
  EXPECT_TRUE(wait_for_log(label() + ": write to client failed: ")) << log();
  expect_still_serving();
}

// ---------------------------------------------------------------------------
// Bytes behind a CONNECT header.

TEST_F(Exchange, BytesBehindTheConnectHeaderReachTheServerFirst) {
  ASSERT_TRUE(start_proxy({}));
  scripted_peer origin(count_until_end);
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  // A client that sends its first bytes (a TLS ClientHello, say) at once.
  ASSERT_TRUE(browser.send("CONNECT " + origin.authority() + " HTTP/1.0\r\n\r\n\x16\x03\x01hello"));
  const std::string reply = connect_established_reply(mordane_bin);
  ASSERT_EQ(browser.read_exactly(reply.size()), reply);
  ASSERT_TRUE(browser.send(" and more"));
  browser.half_close();
  // The count adds up as 3 bytes written as escapes, 5 for "hello" and 9 for " and more", 17 in
  // all. The text behind it shows that their order was kept.
  EXPECT_EQ(browser.read_until_close(), "got 17 bytes: \x16\x03\x01hello and more");
}

// ---------------------------------------------------------------------------
// The proxy's own replies to a browser that is still sending.

TEST_F(Exchange, OwnRepliesReachABrowserStillSendingItsBody) {
  // The rule has to be on disk before the proxy starts with a configuration that names the file.
  write_file(dir.file("blockfile"), "127.0.0.1/blocked\n");
  ASSERT_TRUE(start_proxy({"blockfile " + dir.file("blockfile")}));
  ASSERT_TRUE(write_file(dir.file("5mb.bin"), stream_piece(4, 0, 5 * mib)));
  // Stands for a port where connections are refused; it has to live through all the cases, because
  // the second one connects to it.
  const refused_port nobody;
  const std::string refused = nobody.authority();
  struct reply_case {
    const char* what;
    std::string url;
    std::string in_page;
  };
  const reply_case cases[] = {
      {"blocked", "http://127.0.0.1/blocked", "Request for blocked URL"},
      {"refused port", "http://" + refused + "/x",
       "TCP connection to '" + refused + "' failed: Connection refused."},
  };
  for (const reply_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whether a reply survives depends on timing: closing a socket with unread input makes the
    // kernel send a reset, which can destroy a reply the browser has not read yet. One success
    // would say little, so each case is tried three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The header "Expect:" without a value stops curl from sending its own Expect line, so it
      // sends the body at once and does not wait for a go-ahead.
      const run_result r =
          run_curl(port, {"-S", "-H", "Expect:", "--data-binary", "@" + dir.file("5mb.bin"), c.url},
                   dir);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(c.in_page), std::string::npos) << r.out;
    }
    // wget sends the whole file before it reads the answer.
    const run_result w = run_to_completion(
        {.path = "/usr/bin/wget",
         .argv = {"wget", "-q", "-O", "-", "-t", "1", "-T", "10", "--content-on-error", "-e",
                  "use_proxy=yes", "-e", "http_proxy=127.0.0.1:" + std::to_string(port),
                  "--post-file=" + dir.file("5mb.bin"), c.url}},
        dir, wait_ms + 5000, "wget");
    EXPECT_NE(w.out.find(c.in_page), std::string::npos) << w.out << w.err;
    EXPECT_EQ(w.err.find("Giving up"), std::string::npos) << w.err;
  }
  // A raw browser sees the whole page and the end of the stream, not a reset.
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  const std::string body(2 * mib, 'b');
  // The result is left unchecked on purpose: what counts is what comes back, even if the proxy
  // answers before the whole body has been sent.
  browser.send("POST http://127.0.0.1/blocked HTTP/1.0\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string got = browser.read_until_close();
  EXPECT_FALSE(browser.saw_reset());
  // The closing tag is the end of the page, so finding it shows that the last part of the reply
  // arrived too, not only its beginning.
  EXPECT_NE(got.find("</html>\n"), std::string::npos) << got;
  expect_still_serving();
}

}  // namespace
}  // namespace mordane::e2e
