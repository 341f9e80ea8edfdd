// tests/e2e_framing_test.cc: request headers and bodies whose framing the proxy
// cannot pass on as it read them: a NUL byte in the header, blanks between a
// field name and its colon, framing fields folded onto continuation lines.
// Each gets the 400 reply at once and reaches no server.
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

}  // namespace
}  // namespace mordane::e2e
