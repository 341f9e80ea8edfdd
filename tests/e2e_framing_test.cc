// tests/e2e_framing_test.cc: request headers and bodies whose framing the proxy
// cannot pass on as it read them: a NUL byte in the header, blanks between a
// field name and its colon, framing fields folded onto continuation lines, a
// chunked body or trailer that breaks its framing. Each gets the 400 reply at
// once (a body fault: while nothing of the response has reached the browser)
// and both sides are closed. And the Host the server gets is the URL's.
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

// The bound for an answer the proxy gives at once: well below the
// request-timeout of the configuration, so that a proxy that waits for the
// rest of the header fails the test instead of answering late.
constexpr int prompt_ms = 5000;

class Framing : public ProxyTest {
 protected:
  ::testing::AssertionResult start() { return start_proxy({"request-timeout 30"}); }

  // A plain request still goes through: the worker survived what came before.
  void expect_still_serving() {
    origin_server origin({.pieces = {ok_response("still serving")}});
    EXPECT_EQ(fetch_raw(port, "GET " + origin.url("/next") + " HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
              "Connection: close\r\n\r\nstill serving");
  }

  // Sends bytes without ending the sending side, as a browser that waits for
  // its answer does; what the proxy answers until it closes.
  std::string answer_to(const std::string& bytes) {
    raw_client browser(port);
    if (!browser.connected()) return "(no connection)";
    browser.send(bytes);
    return browser.read_until_close(prompt_ms);
  }
};

TEST_F(Framing, NulInTheRequestHeaderGets400AtOnce) {
  ASSERT_TRUE(start());
  origin_server origin({.pieces = {ok_response("never")}});
  const std::string url = origin.url("/nul");
  const std::string nul(1, '\0');
  struct nul_case {
    const char* what;
    std::string bytes;
  };
  const nul_case cases[] = {
      {"in the request line", "GET " + url + nul + " HTTP/1.0\r\n\r\n"},
      {"at the end of the request line", "GET " + url + " HTTP/1.0" + nul + "\r\n\r\n"},
      {"in a field value", "GET " + url + " HTTP/1.0\r\nAccept: a" + nul + "b\r\n\r\n"},
      {"in a field name", "GET " + url + " HTTP/1.0\r\nCoo" + nul + "kie: a=1\r\n\r\n"},
      {"opening a line", "GET " + url + " HTTP/1.0\r\nAccept: */*\r\n" + nul + "\r\n\r\n"},
      {"in a continuation line", "GET " + url + " HTTP/1.0\r\nAccept: a\r\n b" + nul + "\r\n\r\n"},
      {"in place of the empty line", "GET " + url + " HTTP/1.0\r\nAccept: */*\r\n" + nul},
  };
  for (const nul_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(answer_to(c.bytes), invalid_request_reply);
  }
  EXPECT_TRUE(origin.requests().empty());
  expect_still_serving();
}

TEST_F(Framing, NulInTheBodyPasses) {
  // Behind the empty line, NUL bytes are data like any other.
  ASSERT_TRUE(start());
  origin_server origin({.pieces = {ok_response("taken")}});
  const std::string body("a\0b\0", 4);
  const std::string got = fetch_raw(port, "POST " + origin.url("/b") +
                                              " HTTP/1.0\r\nContent-Length: 4\r\n\r\n" + body);
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(origin.request(),
            "POST /b HTTP/1.0\r\nContent-Length: 4\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(Framing, FieldLinesTheServerCouldReadOtherwiseGet400) {
  ASSERT_TRUE(start());
  origin_server origin({.pieces = {ok_response("never")}});
  const char* lines[] = {
      // Blanks between the name and its colon: the filters would not know
      // the field, a lenient server would.
      "Cookie : a=1\r\n",
      "Referer\t: http://elsewhere.example/\r\n",
      "From : me@example.com\r\n",
      "User-Agent : Secret/1.0\r\n",
      "UA-CPU : x86\r\n",
      "X-Forwarded-For : 10.1.1.1\r\n",
      "Proxy-Connection : keep-alive\r\n",
      "Content-Length : 0\r\n",
      "Host : elsewhere.example\r\n",
      // A name that is no name.
      "Cookie\x01: a=1\r\n",
      "Coo kie: a=1\r\n",
      ": a=1\r\n",
      "Cookie a=1\r\n",
      // A framing field whose value comes only on a continuation line.
      "Content-Length:\r\n 0\r\n",
      "Transfer-Encoding:\r\n chunked\r\n",
      "Content-Length: 0\r\n \r\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(answer_to("POST " + origin.url("/f") + " HTTP/1.1\r\nAccept: */*\r\n" + line +
                        "\r\n"),
              invalid_request_reply);
  }
  EXPECT_TRUE(origin.requests().empty());
  expect_still_serving();
}

// A server that reads the request header and then waits, without answering,
// until the proxy closes the connection: what a server does that waits for
// the rest of a body.
origin_reply silent_server() { return {.pieces = {}, .end = reply_end::wait_close}; }

class ChunkedFaults : public Framing {
 protected:
  // Each body, sent behind a chunked POST header in one piece and byte by
  // byte, gets the 400 reply and the end of the connection, and the server's
  // connection is closed too.
  void expect_refused(const std::vector<std::string>& bodies) {
    ASSERT_TRUE(start());
    for (const bool byte_by_byte : {false, true}) {
      for (const std::string& body : bodies) {
        SCOPED_TRACE(testing::PrintToString(body) + (byte_by_byte ? ", byte by byte" : ""));
        origin_server origin(silent_server());
        raw_client browser(port);
        ASSERT_TRUE(browser.connected());
        browser.send("POST " + origin.url("/up") +
                         " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
                     byte_by_byte);
        EXPECT_EQ(browser.read_until_close(prompt_ms), invalid_request_reply);
        EXPECT_TRUE(origin.wait_served(1, prompt_ms)) << "the server's side stays open";
      }
    }
    expect_still_serving();
  }
};

TEST_F(ChunkedFaults, MalformedChunkGets400) {
  expect_refused({
      "ffffffffffffffffff\r\nabcd\r\n0\r\n\r\n",  // a size past any upload
      "-4\r\nabcd\r\n0\r\n\r\n",
      "0x4\r\nabcd\r\n0\r\n\r\n",
      "\r\nabcd\r\n0\r\n\r\n",          // an empty size line
      "4\r\nabcdef\r\n0\r\n\r\n",       // data longer than its size
      "4\nabcd\r\n0\r\n\r\n",            // a bare LF behind the size
      "4;x=y\nabcd\r\n0\r\n\r\n",        // ... behind an extension
      "4\r\nabcd\n0\r\n\r\n",            // ... behind the data
      "4\r\nabcd\r\n0\r\n\n",            // ... as the last line
      "4\r\nabcd\r\n5\r\nabcd\r\n0\r\n\r\n",  // a later chunk
      std::string("4;x\0\r\nabcd\r\n0\r\n\r\n", 17),  // a NUL in an extension
  });
}

TEST_F(ChunkedFaults, TrailerOfOtherThanFieldLinesGets400) {
  expect_refused({
      "0\r\nGET http://127.0.0.1/ HTTP/1.0\r\n\r\n",  // a request, not a field
      "0\r\nX-Sum\r\n\r\n",
      "0\r\n: 1\r\n\r\n",
      "0\r\nX Sum: 1\r\n\r\n",
      "0\r\nX-Sum : 1\r\n\r\n",
      "0\r\nX-\x01" "Sum: 1\r\n\r\n",
      "0\r\nX-Sum: a\x01" "b\r\n\r\n",
      std::string("0\r\nX-Sum: a\0b\r\n\r\n", 17),
      "0\r\nX-Sum: 1\r\n folded\r\n\r\n",
  });
}

TEST_F(Framing, MalformedChunkAfterTheResponseBeganClosesBothSides) {
  // Part of the response is already with the browser: a 400 behind it would
  // pass for more of the response, so both connections just end.
  ASSERT_TRUE(start());
  const std::string response_start = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nstart";
  origin_server origin({.pieces = {response_start}, .end = reply_end::wait_close});
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.send("POST " + origin.url("/up") +
                           " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n"));
  // The browser asked to keep its connection, and the response's end is known.
  const std::string relayed =
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: keep-alive\r\n\r\nstart";
  ASSERT_EQ(browser.read_exactly(relayed.size()), relayed);
  browser.send("4\r\nabcdef\r\n0\r\n\r\n");
  EXPECT_EQ(browser.read_until_close(prompt_ms), "");
  ASSERT_TRUE(origin.wait_served(1, prompt_ms)) << "the server's side stays open";
  // The chunk before the fault went on; nothing of the fault did.
  const origin_request got = origin.requests().at(0);
  EXPECT_EQ(got.bytes + got.after_reply,
            "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
            "4\r\nabcd\r\n");
  expect_still_serving();
}

// ---------------------------------------------------------------------------
// The Host the server gets.

TEST_F(Framing, ServerGetsTheHostOfTheUrl) {
  // The rules decide on the URL's host: a Host header naming another site
  // (a blocked one on the same server, say) must not reach the server.
  ASSERT_TRUE(write_file(dir.file("blockfile"), "blocked.example\n"));
  ASSERT_TRUE(start_proxy({"request-timeout 30", "blockfile " + dir.file("blockfile")}));
  origin_server origin({.pieces = {ok_response("allowed")}});
  const std::string own_host = "Host: " + origin.authority() + "\r\n";
  struct host_case {
    const char* what;
    std::string sent;      // header lines behind the request line
    std::string received;  // what the server gets in their place
  };
  const host_case cases[] = {
      {"another site", "Accept: */*\r\nHost: blocked.example\r\n",
       "Accept: */*\r\n" + own_host},
      {"another site in lower case, first",
       "host: BLOCKED.example:" + std::to_string(origin.port()) + "\r\nAccept: */*\r\n",
       own_host + "Accept: */*\r\n"},
      {"the same site", own_host, own_host},
      {"an empty value", "Host:\r\n", own_host},
      // HTTP/1.0 needs none, and none is made up.
      {"none", "Accept: */*\r\n", "Accept: */*\r\n"},
  };
  for (const host_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t served = origin.requests().size();
    const std::string got =
        fetch_raw(port, "GET " + origin.url("/h") + " HTTP/1.0\r\n" + c.sent + "\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    ASSERT_TRUE(origin.wait_served(served + 1));
    EXPECT_EQ(origin.request(served), "GET /h HTTP/1.0\r\n" + c.received + "Connection: close\r\n\r\n");
  }
}

TEST_F(Framing, ParentProxyGetsTheAbsoluteUrlAndTheHostOfIt) {
  // The parent is a plain server here: it shows what the proxy sends it.
  origin_server parent({.pieces = {ok_response("via the parent")}});
  ASSERT_TRUE(write_file(dir.file("forwardfile"),
                         ". 127.0.0.1:" + std::to_string(parent.port()) + " . .\n"));
  // One request per connection (the reference), so that each fetch ends.
  ASSERT_TRUE(start_proxy(
      {"request-timeout 30", "forwardfile " + dir.file("forwardfile"), "keep-alive 0"}));
  struct parent_case {
    std::string request_line;
    std::string host;  // the Host line the parent gets
    std::string close; // the proxy's Connection line, none for a tunnel
  };
  const parent_case cases[] = {
      {"GET http://allowed.example:8080/p?q HTTP/1.1", "Host: allowed.example:8080\r\n",
       "Connection: close\r\n"},
      {"GET http://Allowed.Example/p HTTP/1.1", "Host: Allowed.Example\r\n",
       "Connection: close\r\n"},
      {"CONNECT allowed.example:443 HTTP/1.1", "Host: allowed.example:443\r\n", ""},
  };
  for (const parent_case& c : cases) {
    SCOPED_TRACE(c.request_line);
    const std::size_t served = parent.requests().size();
    fetch_raw(port, c.request_line + "\r\nHost: blocked.example\r\n\r\n");
    ASSERT_TRUE(parent.wait_served(served + 1));
    EXPECT_EQ(parent.request(served), c.request_line + "\r\n" + c.host + c.close + "\r\n");
  }
}

}  // namespace
}  // namespace mordane::e2e
