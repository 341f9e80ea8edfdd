// tests/e2e_proxy_test.cc: requests through the running proxy, byte for byte: the
// header the origin receives, the header the browser gets back, bodies both ways,
// tunnels, the cookie jar and the debug log.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

// A browser's request for url, with every header the proxy rewrites or removes.
std::string browser_request(const std::string& url) {
  return "GET " + url + " HTTP/1.0\r\n"
         "Referer: http://h/\r\n"
         "User-Agent: Foo/1.0\r\n"
         "UA-CPU: x86\r\n"
         "Cookie: a=1\r\n"
         "Proxy-Connection: Keep-Alive\r\n"
         "Connection: keep-alive\r\n"
         "Keep-Alive: 300\r\n"
         "Accept: */*\r\n"
         "\r\n";
}

// ok_response(body) as the browser gets it through the proxy.
std::string ok_as_relayed(std::string_view body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Deterministic bytes of every value, NUL, CR and LF included.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

class RequestHeader : public ProxyTest {};

TEST_F(RequestHeader, RebuiltForTheOrigin) {
  // The browser asks to keep its connection; with keep-alive 0 (the
  // reference) both sides are told to close, as every connection was.
  ASSERT_TRUE(start_proxy(
      {"wafer w=1", "add-forwarded-header", "add-header X-Test: 1", "debug 8", "keep-alive 0"}));
  // No cookiefile: the browser's cookies may not be sent, so only the wafer is.
  const std::string expected =
      "GET /p HTTP/1.0\r\n"
      "User-Agent: Mozilla (OS/2; I; OS/2 Warp)\r\n"
      "Accept: */*\r\n"
      "Cookie: w=1\r\n"
      "X-Forwarded-For: 127.0.0.1\r\n"
      "X-Test: 1\r\n"
      "Connection: close\r\n"
      "\r\n";
  struct sending {
    const char* what;
    bool one_byte_pieces;
  };
  const sending cases[] = {{"in one write", false}, {"one byte per write", true}};
  for (const sending& c : cases) {
    SCOPED_TRACE(c.what);
    origin_server origin({.pieces = {ok_response("done")}});
    const std::string got = fetch_raw(port, browser_request(origin.url("/p")), c.one_byte_pieces);
    EXPECT_EQ(origin.request(), expected);
    EXPECT_EQ(got, ok_as_relayed("done"));
  }
  const std::string scanned =
      "scan: GET /p HTTP/1.0\n"
      "scan: Referer: http://h/ crunch!\n"
      "scan: User-Agent: Foo/1.0 default\n"
      "scan: UA-CPU: x86 crunch!\n"
      "scan: Cookie: a=1 crunch!\n"
      "scan: Proxy-Connection: Keep-Alive crunch!\n"
      "scan: Connection: keep-alive crunch!\n"
      "scan: Keep-Alive: 300 crunch!\n"
      "scan: Accept: */*\n"
      "addh: Cookie: w=1\r\n"
      "addh: X-Forwarded-For: 127.0.0.1\r\n"
      "addh: X-Test: 1\r\n";
  EXPECT_NE(log().find(scanned), std::string::npos) << log();
}

TEST_F(RequestHeader, CookieRuleDecidesWhichCookiesPass) {
  // The browser's cookies go first in the one Cookie line, then the wafer; the
  // server's Set-Cookie reaches the browser only when the rule accepts it.
  const std::string request_tail = " HTTP/1.0\r\nCookie: a=1\r\nAccept: */*\r\nCookie: b=2\r\n\r\n";
  const std::string reply = "HTTP/1.0 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 2\r\n\r\nok";
  struct cookie_case {
    const char* rule;
    const char* cookie_line;  // what the origin gets
    bool set_cookie_passes;
  };
  const cookie_case cases[] = {
      {"127.0.0.1", "Cookie: a=1; b=2; w=1", true},
      {">127.0.0.1", "Cookie: a=1; b=2; w=1", false},
      {"<127.0.0.1", "Cookie: w=1", true},
      {"~127.0.0.1", "Cookie: w=1", false},
      {"other.example", "Cookie: w=1", false},
  };
  for (const cookie_case& c : cases) {
    SCOPED_TRACE(c.rule);
    ASSERT_TRUE(write_file(dir.file("cookies"), std::string(c.rule) + "\n"));
    ASSERT_TRUE(start_proxy({"wafer w=1", "cookiefile " + dir.file("cookies")}));
    origin_server origin({.pieces = {reply}});
    const std::string got = fetch_raw(port, "GET " + origin.url("/c") + request_tail);
    EXPECT_EQ(origin.request(),
              "GET /c HTTP/1.0\r\nAccept: */*\r\n" + std::string(c.cookie_line) +
                  "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got, std::string("HTTP/1.0 200 OK\r\n") +
                       (c.set_cookie_passes ? "Set-Cookie: s=1\r\n" : "") +
                       "Content-Length: 2\r\nConnection: close\r\n\r\nok");
  }
}

TEST_F(RequestHeader, PostBodyFollowsTheHeader) {
  ASSERT_TRUE(start_proxy({}));
  struct post_case {
    const char* what;
    std::string body;
  };
  const post_case cases[] = {
      {"sent with the header", "hello=world"},
      {"larger than one read", pattern_bytes(200000)},
  };
  for (const post_case& c : cases) {
    SCOPED_TRACE(c.what);
    origin_server origin({.pieces = {ok_response("posted")}});
    const std::string header = "Content-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(c.body.size()) + "\r\n\r\n";
    const std::string got =
        fetch_raw(port, "POST " + origin.url("/form?x=1") + " HTTP/1.0\r\n" + header + c.body);
    const std::string received = origin.request();
    const std::string expected_header = "POST /form?x=1 HTTP/1.0\r\n" + header.substr(0, header.size() - 2) +
                                        "Connection: close\r\n\r\n";
    EXPECT_EQ(received.substr(0, expected_header.size()), expected_header);
    EXPECT_EQ(received.size(), expected_header.size() + c.body.size());
    EXPECT_EQ(checksum(received.substr(std::min(received.size(), expected_header.size()))),
              checksum(c.body));
    EXPECT_EQ(got, ok_as_relayed("posted"));
  }
}

class ResponseHeader : public ProxyTest {};

TEST_F(ResponseHeader, RewrittenForTheBrowser) {
  ASSERT_TRUE(start_proxy({}));
  // Set-Cookie goes without a cookie rule; the connection headers give way to
  // one "Connection: close" at the end; bare LF line ends become CR LF.
  origin_server origin({.pieces = {"HTTP/1.1 200 OK\r\n"
                                   "Content-Type: text/plain\r\n"
                                   "Set-Cookie: s=1; path=/\r\n"
                                   "Connection: keep-alive\r\n"
                                   "KEEP-ALIVE: timeout=5\n"
                                   "proxy-connection: keep-alive\r\n"
                                   "X-Bare: lf\n"
                                   "Content-Length: 5\r\n"
                                   "\r\n"
                                   "hello"}});
  const std::string got = fetch_raw(port, "GET " + origin.url("/r") + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain\r\n"
            "X-Bare: lf\r\n"
            "Content-Length: 5\r\n"
            "Connection: close\r\n"
            "\r\n"
            "hello");
}

TEST_F(ResponseHeader, LargeBodyPassesUnchanged) {
  ASSERT_TRUE(start_proxy({}));
  const std::string body = pattern_bytes(20 * 1024 * 1024);
  const std::string header = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  origin_server origin({.pieces = {header, body}});
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.send("GET " + origin.url("/big") + " HTTP/1.0\r\n\r\n"));
  const std::string got = browser.read_until_close();
  const std::string expected_header =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  ASSERT_GE(got.size(), expected_header.size());
  EXPECT_EQ(got.substr(0, expected_header.size()), expected_header);
  EXPECT_EQ(got.size() - expected_header.size(), body.size());
  EXPECT_EQ(checksum(std::string_view(got).substr(expected_header.size())), checksum(body));
}

TEST_F(ResponseHeader, EachUrlComesFromItsOwnOrigin) {
  // curl keeps connections for reuse. With one request per connection
  // (keep-alive 0) the proxy says so and the second URL takes a new
  // connection; with persistent ones it comes on the same connection, and the
  // proxy gives up the first origin's connection for the second origin's. Either
  // way each URL reaches its own origin, though the first origin keeps its
  // connection open.
  const std::pair<std::vector<std::string>, std::string> modes[] = {
      {{"keep-alive 0"}, "close"}, {{}, "keep-alive"}};
  for (const auto& [directives, connection] : modes) {
    SCOPED_TRACE(connection);
    ASSERT_TRUE(start_proxy(directives));
    const origin_reply keep_alive = {
        .pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfirst\n"},
        .end = reply_end::wait_close};
    origin_server first(keep_alive);
    origin_server second({.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsecond\n"},
                          .end = reply_end::wait_close});
    const run_result r = run_curl(port, {first.url("/a"), second.url("/b")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "first\nsecond\n");
    ASSERT_TRUE(first.wait_served(1));
    ASSERT_TRUE(second.wait_served(1));
    const std::vector<origin_request> at_first = first.requests();
    const std::vector<origin_request> at_second = second.requests();
    EXPECT_EQ(at_first[0].bytes.rfind("GET /a HTTP/1.1\r\n", 0), 0u) << at_first[0].bytes;
    EXPECT_NE(at_first[0].bytes.find("\r\nConnection: " + connection + "\r\n\r\n"),
              std::string::npos)
        << at_first[0].bytes;
    EXPECT_EQ(at_first[0].after_reply, "") << "a second request went to the first origin";
    EXPECT_EQ(at_second[0].bytes.rfind("GET /b HTTP/1.1\r\n", 0), 0u) << at_second[0].bytes;
  }
}

// CONNECT behaves alike in both programs but for the version in the reply.
class Tunnel : public ProxyTest, public ::testing::WithParamInterface<std::string> {};

std::string program_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == mordane_gif_bin ? "MordaneGif" : "Mordane";
}

INSTANTIATE_TEST_SUITE_P(Programs, Tunnel, ::testing::Values(mordane_bin, mordane_gif_bin),
                         program_name);

TEST_P(Tunnel, ConnectRelaysBytesUntouched) {
  ASSERT_TRUE(start_proxy({}, GetParam()));
  // What passes through a tunnel looks like HTTP but is never rewritten.
  const std::string from_origin =
      "HTTP/1.0 200 OK\r\nSet-Cookie: x=1\r\nConnection: keep-alive\r\n\r\nbody";
  const std::string from_browser = "GET / HTTP/1.0\r\nCookie: a=1\r\nConnection: keep-alive\r\n\r\n";
  origin_server origin({.pieces = {from_origin}});
  raw_client browser(port);
  ASSERT_TRUE(browser.connected());
  // Bytes sent behind the CONNECT header, before the reply, go first once
  // the tunnel is open.
  ASSERT_TRUE(browser.send("CONNECT " + origin.authority() +
                           " HTTP/1.0\r\nUser-Agent: Foo/1.0\r\nProxy-Connection: keep-alive\r\n\r\nEARLY"));
  const std::string reply = connect_established_reply(GetParam());
  EXPECT_EQ(reply.size(), GetParam() == mordane_gif_bin ? 63u : 59u);
  EXPECT_EQ(browser.read_exactly(reply.size()), reply);
  ASSERT_TRUE(browser.send(from_browser));
  EXPECT_EQ(browser.read_until_close(), from_origin);
  EXPECT_EQ(origin.request(), "EARLY" + from_browser);
}

TEST_P(Tunnel, HttpsFetchThroughTheTunnel) {
  ASSERT_TRUE(start_proxy({}, GetParam()));
  tls_origin tls(dir);
  ASSERT_TRUE(tls.ready()) << tls.problem();
  const run_result r =
      run_curl(port, {"-k", "https://localhost:" + std::to_string(tls.port()) + "/"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("s_server"), std::string::npos) << r.out;
}

class CookieJar : public ProxyTest {};

const char notice_wafer[] =
    "NOTICE=TO_WHOM_IT_MAY_CONCERN_Do_not_send_me_any_copyrighted_information_other_than_the_"
    "document_that_I_am_requesting_or_any_of_its_necessary_components._In_particular_do_not_send_"
    "me_any_cookies_that_are_subject_to_a_claim_of_copyright_by_anybody._Take_notice_that_I_"
    "refuse_to_be_bound_by_any_license_condition_(copyright_or_otherwise)_applying_to_any_cookie._";

TEST_F(CookieJar, RecordsEverySetCookie) {
  const std::string jar = dir.file("jar");
  ASSERT_TRUE(start_proxy({"jarfile " + jar}));
  origin_server origin({.pieces = {"HTTP/1.0 200 OK\r\nSet-Cookie: s=1; path=/\r\n"
                                   "set-cookie: t=2\r\nContent-Length: 2\r\n\r\nok"}});
  const std::string got = fetch_raw(port, "GET " + origin.url("/j") + " HTTP/1.0\r\n\r\n");
  // Recorded under the host the browser asked for, though not accepted.
  EXPECT_EQ(read_file(jar), "127.0.0.1\ts=1; path=/\n127.0.0.1\tt=2\n");
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

TEST_F(CookieJar, NoticeWaferOnlyWithAJarAndNoWafer) {
  struct wafer_case {
    const char* what;
    std::vector<std::string> directives;
    std::string cookie_lines;  // what the origin gets between the request line and the end
  };
  const std::string jar = "jarfile " + dir.file("jar");
  const wafer_case cases[] = {
      {"jar, no wafer", {jar}, "Cookie: " + std::string(notice_wafer) + "\r\n"},
      {"jar and a wafer", {jar, "wafer w=1"}, "Cookie: w=1\r\n"},
      {"jar, notice suppressed", {jar, "suppress-vanilla-wafer"}, ""},
      {"no jar", {}, ""},
  };
  for (const wafer_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(start_proxy(c.directives));
    origin_server origin({.pieces = {ok_response("w")}});
    fetch_raw(port, "GET " + origin.url("/w") + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(origin.request(), "GET /w HTTP/1.0\r\n" + c.cookie_lines + "Connection: close\r\n\r\n");
  }
}

// Debug logs are checked in single-threaded mode, where no child's lines can
// interleave with the listener's.
class DebugLog : public ProxyTest {};

TEST_F(DebugLog, RequestAndConnectionLines) {
  ASSERT_TRUE(start_proxy({"single-threaded", "debug 1", "debug 2"}));
  const std::string l = label() + ": ";
  // Each line is written once complete: "accept connection ... " waits for
  // the accept's outcome, "connect to" for the connect's.
  std::string expected = l + "bind (127.0.0.1, " + std::to_string(port) + ")\n" + l +
                         "listening on 127.0.0.1:" + std::to_string(port) + "\n";
  {
    origin_server origin({.pieces = {ok_response("logged")}});
    fetch_raw(port, "GET " + origin.url("/p?q=1") + " HTTP/1.0\r\n\r\n");
    expected += l + "accept connection ... OK\n" + l + "GPC\t" + origin.authority() + "/p?q=1\n" +
                l + "connect to: " + origin.authority() + " ... OK\n";
    EXPECT_TRUE(wait_for_log(expected)) << log();
  }
  const refused_port nobody;
  const std::string refused = nobody.authority();
  fetch_raw(port, "GET http://" + refused + "/ HTTP/1.0\r\n\r\n");
  expected += l + "accept connection ... OK\n" + l + "GPC\t" + refused + "/\n" + l +
              "connect to: " + refused + " ... failed: Connection refused\n";
  EXPECT_TRUE(wait_for_log(expected)) << log();
  EXPECT_EQ(log(), expected);
}

TEST_F(DebugLog, RawCopyOfEverythingWritten) {
  // The browser asks to keep its connection: keep-alive 0 closes it.
  ASSERT_TRUE(start_proxy({"single-threaded", "debug 16", "keep-alive 0"}));
  // A relayed request: the header sent to the origin, then all the browser got.
  origin_server origin({.pieces = {ok_response("copied")}});
  const std::string got = fetch_raw(port, browser_request(origin.url("/raw")));
  const std::string listening =
      label() + ": listening on 127.0.0.1:" + std::to_string(port) + "\n";
  const std::string relayed = listening + origin.request() + got;
  EXPECT_TRUE(wait_for_log(relayed)) << log();
  EXPECT_EQ(log(), relayed);
  // A page the proxy composes is logged once more after the copy of its bytes.
  const refused_port nobody;
  const std::string refused = nobody.authority();
  const std::string page = fetch_raw(port, "GET http://" + refused + "/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(page, connect_failed_page(refused, "Connection refused"));
  // The 400 reply is not a composed page: only the copy of its bytes.
  EXPECT_EQ(fetch_raw(port, "garbage\r\n\r\n"), invalid_request_reply);
  EXPECT_TRUE(wait_for_log(relayed + page + page + invalid_request_reply)) << log();
  EXPECT_EQ(log(), relayed + page + page + invalid_request_reply);
}

}  // namespace
}  // namespace mordane::e2e
