// tests/e2e_faults_test.cc: what the browser gets when something goes wrong: a bad
// request, a host that does not resolve, a refused port, servers that stop, reset
// or send too much header; and the listener serving the next connection after each.
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

class Faults : public ProxyTest {
 protected:
  // A plain request still goes through: the listener survived what came before.
  void expect_still_serving() {
    origin_server origin({.pieces = {ok_response("still serving")}});
    const std::string got = fetch_raw(port, "GET " + origin.url("/next") + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(got,
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
              "Connection: close\r\n\r\nstill serving")
        << "the proxy does not serve the next connection";
  }
};

// Header lines of filler adding up to at least size bytes.
std::string filler_lines(std::size_t size) {
  std::string lines;
  for (int i = 0; lines.size() < size; ++i) {
    lines += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
  }
  return lines;
}

TEST_F(Faults, UnusableRequestGets400) {
  ASSERT_EQ(invalid_request_reply.size(), 51u);
  ASSERT_TRUE(start_proxy({}));
  struct bad_request {
    const char* what;
    std::string bytes;
    bool then_half_close;  // the browser stops sending after the bytes
  };
  const bad_request cases[] = {
      {"garbage", "garbage\r\n\r\n", false},
      {"empty first line", "\r\nGET http://127.0.0.1/ HTTP/1.0\r\n\r\n", false},
      {"path without host", "GET /relative HTTP/1.0\r\n\r\n", false},
      {"unknown method", "PUT http://127.0.0.1/ HTTP/1.0\r\n\r\n", false},
      {"closed at once", "", true},
      {"closed inside the first line", "GET http://127.0.0.1/", true},
      {"header past 64 KiB without its end", "GET http://127.0.0.1/ HTTP/1.0\r\n" + filler_lines(70000),
       false},
      {"first line past 64 KiB", "GET http://127.0.0.1/" + std::string(70000, 'a'), false},
  };
  for (const bad_request& c : cases) {
    SCOPED_TRACE(c.what);
    raw_client browser(port);
    ASSERT_TRUE(browser.connected());
    browser.send(c.bytes);  // the proxy may answer and close before the end
    if (c.then_half_close) browser.half_close();
    EXPECT_EQ(browser.read_until_close(), invalid_request_reply);
    expect_still_serving();
  }
}

TEST_F(Faults, BrowserClosingInsideTheHeaderGetsNothing) {
  ASSERT_TRUE(start_proxy({}));
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  browser.send("GET http://127.0.0.1:1/ HTTP/1.0\r\nAccept: */*\r\n");
  browser.half_close();
  EXPECT_EQ(browser.read_until_close(), "");
  EXPECT_TRUE(wait_for_log(label() + ": read from client failed: ")) << log();
  expect_still_serving();
}

TEST_F(Faults, UnknownHostGets404) {
  if (!loopback_only_network()) {
    GTEST_SKIP() << "a name lookup could leave this machine; run inside tests/in-netns";
  }
  ASSERT_TRUE(start_proxy({}));
  const char* hosts[] = {"nohost.invalid", "no<b>&\"host\".invalid"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    EXPECT_EQ(fetch_raw(port, "GET http://" + std::string(host) + ":8080/x HTTP/1.0\r\n\r\n"),
              no_such_domain_page(host));
    expect_still_serving();
  }
}

TEST_F(Faults, RefusedPortGets503) {
  ASSERT_TRUE(start_proxy({}));
  const refused_port nobody;
  const std::string closed = nobody.authority();
  // The page shows the authority as the browser wrote it, escaped.
  const std::string authorities[] = {closed, closed + "<b>"};
  for (const std::string& authority : authorities) {
    SCOPED_TRACE(authority);
    EXPECT_EQ(fetch_raw(port, "GET http://" + authority + "/ HTTP/1.0\r\n\r\n"),
              connect_failed_page(authority, "Connection refused"));
    expect_still_serving();
  }
}

TEST_F(Faults, ServerMisbehaving) {
  ASSERT_TRUE(start_proxy({}));
  const std::string body_start = "the first part of the body";
  struct server_fault {
    const char* what;
    origin_reply reply;
    // What the browser gets, given the origin's authority.
    std::string (*browser_gets)(const std::string& authority, const std::string& body_start);
  };
  const server_fault cases[] = {
      {"header in pieces, rewritten once after its end",
       {.pieces = {"HTTP/1.0 200 OK\r\nCont", "ent-Type: text/plain\r\nSet-Coo", "kie: a=b\r\n",
                   "\r\nbo", "dy"},
        .pause_ms = 50},
       [](const std::string&, const std::string&) {
         return std::string(
             "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nbody");
       }},
      {"closes inside the header",
       {.pieces = {"HTTP/1.0 200 OK\r\nContent-Ty"}},
       [](const std::string&, const std::string&) { return std::string(); }},
      {"closes without a reply",
       {},
       [](const std::string&, const std::string&) { return std::string(); }},
      {"resets without a reply",
       {.pieces = {}, .end = reply_end::reset},
       [](const std::string& authority, const std::string&) {
         return connect_failed_page(authority, "Connection reset by peer");
       }},
      // Part of the response has reached the browser: a page behind it would
      // pass for the rest of the body, so the response just ends.
      {"resets inside the body",
       {.pieces = {"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\nthe first part of the body", ""},
        .pause_ms = 200,
        .end = reply_end::reset},
       [](const std::string&, const std::string& start) {
         return "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + start;
       }},
      {"header past 64 KiB without its end",
       {.pieces = {"HTTP/1.0 200 OK\r\n" + filler_lines(70000)}, .end = reply_end::wait_close},
       [](const std::string& authority, const std::string&) {
         return connect_failed_page(authority, "Message too long");
       }},
  };
  for (const server_fault& c : cases) {
    SCOPED_TRACE(c.what);
    origin_server origin(c.reply);
    EXPECT_EQ(fetch_raw(port, "GET " + origin.url("/f") + " HTTP/1.0\r\n\r\n"),
              c.browser_gets(origin.authority(), body_start));
    expect_still_serving();
  }
}

TEST_F(Faults, LargeHeadersBelowTheBoundPass) {
  // The bound on header size leaves room for large real headers both ways.
  ASSERT_TRUE(start_proxy({}));
  const std::string lines = filler_lines(60000);
  origin_server origin({.pieces = {"HTTP/1.0 200 OK\r\n" + lines + "\r\nbig"}});
  const std::string got =
      fetch_raw(port, "GET " + origin.url("/h") + " HTTP/1.0\r\n" + lines + "\r\n");
  EXPECT_EQ(origin.request(), "GET /h HTTP/1.0\r\n" + lines + "Connection: close\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n" + lines + "Connection: close\r\n\r\nbig");
}

}  // namespace
}  // namespace mordane::e2e
