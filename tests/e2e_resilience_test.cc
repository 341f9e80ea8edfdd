// tests/e2e_resilience_test.cc: faults on either side of a connection, each
// checked end to end with the proxy serving the next connection afterwards: a
// server that never answers the connect, servers and browsers that stop in the
// middle of a body, browsers that send slowly or without end, a tunnel flooded
// towards a slow reader, large bodies both ways at once, a blockfile rewritten
// under load, and many children appending to the trustfile at once.
#include <sys/socket.h>

#include <algorithm>
#include <barrier>
#include <map>
#include <string>
#include <vector>

#include "tests/support/filters_support.h"
#include "tests/support/harness.h"
#include "tests/support/load_support.h"

namespace mordane::e2e {
namespace {

// How long a browser here waits for the next byte.
constexpr int idle_ms = scaled(20000, 60000);

std::string get_request(const std::string& url, const std::string& headers = "") {
  return "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n";
}

class Resilience : public ProxyTest {
 protected:
  // A plain request still goes through: the listener survived what came before.
  void expect_still_serving() {
    origin_server origin({.pieces = {ok_response("still serving")}});
    EXPECT_EQ(fetch_raw(port, get_request(origin.url("/next"))),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
              "Connection: close\r\n\r\nstill serving")
        << "the proxy does not serve the next connection";
  }

  // The browser sends a large body to /echo/ (in a tunnel or as a plain POST)
  // and reads it back while it is still sending; see the tests below.
  void expect_echoed_while_sending(bool tunnel) {
    ASSERT_TRUE(start_proxy({}));
    busy_origin origin;
    const std::uint64_t size = scaled<std::uint64_t>(1024, 64) * mib;
    unique_fd browser = connect_loopback(port);
    ASSERT_TRUE(browser.get() >= 0);
    if (tunnel) {
      ASSERT_EQ(open_tunnel(browser.get(), origin.authority()), "");
    }
    const std::string target = tunnel ? "/echo/both" : origin.url("/echo/both");
    stream_sum sent;
    bool all_sent = false;
    std::thread sender([&] {
      all_sent = send_bytes(browser.get(), "POST " + target + " HTTP/1.0\r\nContent-Length: " +
                                            std::to_string(size) + "\r\n\r\n") &&
                 send_stream(browser.get(), 13, size, &sent, idle_ms);
    });
    std::string rest;
    const std::optional<std::string> header = recv_header(browser.get(), &rest, idle_ms);
    stream_sum back;
    const std::uint64_t taken = header ? recv_stream(browser.get(), size, &back, rest, idle_ms) : 0;
    sender.join();
    EXPECT_TRUE(all_sent) << "the proxy stopped taking bytes after " << sent.bytes;
    // Only the plain request has its response header rebuilt.
    EXPECT_EQ(header.value_or(""), "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) +
                                       (tunnel ? "" : "\r\nConnection: close") + "\r\n\r\n");
    EXPECT_EQ(taken, size);
    EXPECT_EQ(back.value(), sent.value());
    expect_still_serving();
  }

  // The browser sends a large body and reads the answer at once, while the
  // server sends its whole answer before it reads any of the body; see the
  // tests below.
  void expect_answer_before_upload(bool tunnel) {
    ASSERT_TRUE(start_proxy({}));
    const std::uint64_t size = scaled<std::uint64_t>(64, 16) * mib;
    const std::string answer = stream_piece(21, 0, static_cast<std::size_t>(size));
    const std::string answer_header =
        "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(size) + "\r\n";
    origin_server origin(
        {.pieces = {answer_header + "\r\n" + answer}, .end = reply_end::wait_close});
    char chunk_size[32];
    snprintf(chunk_size, sizeof chunk_size, "%llx\r\n", static_cast<unsigned long long>(size));
    const std::string chunk_line = tunnel ? "" : chunk_size;
    const std::string upload_header =
        (tunnel ? std::string("\r\n") : "Transfer-Encoding: chunked\r\n\r\n") + chunk_line;
    const std::string upload_trailer = tunnel ? "" : "\r\n0\r\n\r\n";
    stream_sum sent, back;
    bool all_sent = false;
    std::optional<std::string> header;
    std::uint64_t taken = 0;
    {
      unique_fd browser = connect_loopback(port);
      ASSERT_TRUE(browser.get() >= 0);
      if (tunnel) {
        ASSERT_EQ(open_tunnel(browser.get(), origin.authority()), "");
      }
      const std::string target = tunnel ? "/answers-first" : origin.url("/answers-first");
      // A plain request sends its body as one chunk, so that the server (which
      // reads only up to the end of a header without Content-Length) answers
      // first, and the proxy still knows where the body ends.
      std::thread sender([&] {
        all_sent = send_bytes(browser.get(), "POST " + target + " HTTP/1.0\r\n" + upload_header) &&
                   send_stream(browser.get(), 17, size, &sent, idle_ms) &&
                   send_bytes(browser.get(), upload_trailer);
      });
      std::string rest;
      header = recv_header(browser.get(), &rest, idle_ms);
      taken = header ? recv_stream(browser.get(), size, &back, rest, idle_ms) : 0;
      sender.join();
    }
    EXPECT_TRUE(all_sent) << "the proxy stopped taking bytes after " << sent.bytes;
    // Only the plain request has its response header rebuilt.
    EXPECT_EQ(header.value_or(""),
              answer_header + (tunnel ? "" : "Connection: close\r\n") + "\r\n");
    EXPECT_EQ(taken, size);
    EXPECT_EQ(back.value(), sum_of(answer));
    // The server read the body until the proxy closed, after the browser did.
    ASSERT_TRUE(origin.wait_served(1));
    const origin_request got = origin.requests().at(0);
    const std::size_t body_at = got.bytes.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    const std::string body = got.bytes.substr(body_at + 4) + got.after_reply;
    ASSERT_EQ(body.size(), chunk_line.size() + size + upload_trailer.size());
    EXPECT_EQ(body.substr(0, chunk_line.size()), chunk_line);
    EXPECT_EQ(body.substr(body.size() - upload_trailer.size()), upload_trailer);
    stream_sum received;
    received.add(std::string_view(body).substr(chunk_line.size(), size));
    EXPECT_EQ(received.bytes, size);
    EXPECT_EQ(received.value(), sent.value());
    expect_still_serving();
  }

  // A GET through the proxy answered by the busy origin as it should be; "" when
  // it was, else what went wrong.
  std::string fetch_from(const busy_origin& origin, const std::string& path) {
    unique_fd browser = connect_loopback(port, idle_ms);
    if (browser.get() < 0) return path + ": connect: " + std::strerror(errno);
    if (!send_bytes(browser.get(), get_request(origin.url(path)), idle_ms)) return path + ": send";
    const received got = recv_until_close(browser.get(), idle_ms);
    if (got.end != stream_end::closed || got.bytes != relayed_response(path_body(path)))
      return path + ": got \"" + got.bytes.substr(0, 300) + "\"";
    return "";
  }
};

// ---------------------------------------------------------------------------
// A server that never answers.

// A listener on 127.0.0.1 that never accepts, its queue filled with one
// connection, so that the kernel drops every further SYN: a connect to it goes
// unanswered until the connecting side gives up.
class unanswering_listener {
 public:
  unanswering_listener() {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback_sockaddr(0);
    socklen_t len = sizeof addr;
    if (listen_.get() < 0 || ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 0) != 0 ||
        getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Connections that complete wait in the queue; the first that does not
    // shows that the queue is full.
    for (int i = 0; i < 8 && !full_; ++i) {
      unique_fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      const sockaddr_in to = loopback_sockaddr(port_);
      if (::connect(filler.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
          errno != EINPROGRESS) {
        return;
      }
      full_ = !wait_for(filler.get(), POLLOUT, 500);
      fillers_.push_back(std::move(filler));
    }
  }
  bool ready() const { return full_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  unique_fd listen_;
  int port_ = 0;
  bool full_ = false;
  std::vector<unique_fd> fillers_;
};

TEST_F(Resilience, ServerThatNeverAnswersGets503AfterTheConnectWait) {
  ASSERT_TRUE(start_proxy({}));
  unanswering_listener silent;
  ASSERT_TRUE(silent.ready()) << "the listener's queue did not fill";
  busy_origin origin;

  // The proxy waits 30 s for the connect; the browser waits longer.
  std::string page;
  std::thread waiting([&] {
    raw_client browser(port);
    if (!browser.connected()) return;
    browser.send(get_request("http://" + silent.authority() + "/never"));
    page = browser.read_until_close(30000 + idle_ms);
  });
  // Meanwhile the listener serves everybody else.
  std::vector<std::string> problems;
  for (int i = 0; i < 20; ++i) {
    const std::string problem = fetch_from(origin, "/meanwhile/" + std::to_string(i));
    if (!problem.empty()) problems.push_back(problem);
  }
  EXPECT_TRUE(problems.empty()) << problems.front();
  waiting.join();
  EXPECT_EQ(page, connect_failed_page(silent.authority(), "Operation now in progress"));
  expect_still_serving();
  EXPECT_TRUE(wait_connections_finished(proxy.pid(), idle_ms).empty())
      << "a child outlived its connection";
}

// ---------------------------------------------------------------------------
// Bodies cut short.

TEST_F(Resilience, ServerClosingInsideTheBodyEndsTheBrowsersStream) {
  ASSERT_TRUE(start_proxy({}));
  const std::string header = "HTTP/1.0 200 OK\r\nContent-Length: 4194304\r\n\r\n";
  const std::string relayed_header = "HTTP/1.0 200 OK\r\nContent-Length: 4194304\r\nConnection: close\r\n\r\n";
  // How much of the announced body the server sends before it closes.
  const std::size_t cuts[] = {0, 1, 5120, 5121, 300000, 4194303};
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE("closes after " + std::to_string(cut) + " bytes of the body");
    const std::string part = stream_piece(cut, 0, cut);
    // The header alone first, so that the body does not come in the header's read.
    origin_server origin({.pieces = {header, part}, .pause_ms = 20});
    raw_client browser(port);
    ASSERT_TRUE(browser.connected());
    ASSERT_TRUE(browser.send(get_request(origin.url("/cut"))));
    const std::string got = browser.read_until_close(idle_ms);
    EXPECT_FALSE(browser.saw_reset());
    ASSERT_EQ(got.substr(0, relayed_header.size()), relayed_header);
    EXPECT_EQ(got.size() - relayed_header.size(), cut);
    EXPECT_EQ(sum_of(std::string_view(got).substr(relayed_header.size())), sum_of(part));
    expect_still_serving();
  }
}

TEST_F(Resilience, BrowserStoppingInsideTheUploadEndsTheServersStream) {
  ASSERT_TRUE(start_proxy({}));
  const std::string header = "Content-Type: application/octet-stream\r\nContent-Length: 1048576\r\n\r\n";
  const std::string expected_header =
      "POST /upload HTTP/1.0\r\n" + header.substr(0, header.size() - 2) + "Connection: close\r\n\r\n";
  struct stop_case {
    const char* what;
    std::size_t sent;  // body bytes sent before stopping
    bool reset;        // stops with a reset rather than closing
  };
  const stop_case cases[] = {
      {"closes right after the header", 0, false},
      {"closes inside the body", 200000, false},
      {"resets inside the body", 200000, true},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.what);
    origin_server origin({.pieces = {ok_response("never seen")}});
    const std::string body = stream_piece(7, 0, c.sent);
    {
      unique_fd browser = connect_loopback(port);
      ASSERT_TRUE(browser.get() >= 0);
      ASSERT_TRUE(send_bytes(browser.get(), "POST " + origin.url("/upload") + " HTTP/1.0\r\n" + header));
      ASSERT_TRUE(send_bytes(browser.get(), body));
      if (c.reset) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const linger abort_at_once = {.l_onoff = 1, .l_linger = 0};
        setsockopt(browser.get(), SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
      }
    }
    // The server gets the header and what the browser sent, then the end.
    const std::string received = origin.request();
    ASSERT_GE(received.size(), expected_header.size()) << received;
    EXPECT_EQ(received.substr(0, expected_header.size()), expected_header);
    const std::string_view got_body = std::string_view(received).substr(expected_header.size());
    // After a reset the proxy may not have read everything; what it passed on
    // is the start of the body, in order.
    if (c.reset) {
      EXPECT_LE(got_body.size(), c.sent);
    } else {
      EXPECT_EQ(got_body.size(), c.sent);
    }
    EXPECT_EQ(sum_of(got_body), sum_of(std::string_view(body).substr(0, got_body.size())));
    expect_still_serving();
  }
}

// ---------------------------------------------------------------------------
// Browsers that send slowly or without end.

TEST_F(Resilience, BrowserSendingOneByteEvery10MsIsServed) {
  ASSERT_TRUE(start_proxy({}));
  origin_server origin({.pieces = {ok_response("patience")}});
  busy_origin others;
  const std::string request = get_request(origin.url("/slow"), "Accept: */*\r\n");
  std::string got;
  std::thread slow([&] {
    raw_client browser(port);
    if (!browser.connected()) return;
    for (const char c : request) {
      if (!browser.send(std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    got = browser.read_until_close(idle_ms);
  });
  // Its child waits for it; the listener goes on with the others.
  std::vector<std::string> problems;
  for (int i = 0; i < 20; ++i) {
    const std::string problem = fetch_from(others, "/meanwhile/" + std::to_string(i));
    if (!problem.empty()) problems.push_back(problem);
  }
  slow.join();
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(origin.request(), "GET /slow HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got,
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n"
            "Connection: close\r\n\r\npatience");
  expect_still_serving();
}

TEST_F(Resilience, HeaderThatNeverEndsIsCutOffPast64KiB) {
  ASSERT_TRUE(start_proxy({}));
  origin_server origin({.pieces = {ok_response("never seen")}});
  unique_fd browser = connect_loopback(port);
  ASSERT_TRUE(browser.get() >= 0);
  const std::string request_line = "GET " + origin.url("/endless") + " HTTP/1.0\r\n";
  ASSERT_TRUE(send_bytes(browser.get(), request_line));
  // Header lines, ten at a time, until the proxy answers; at most 4 MiB.
  std::size_t sent = 0;
  bool answered = false;
  for (int line = 0; sent < 4 * mib && !answered;) {
    std::string batch;
    for (int i = 0; i < 10; ++i, ++line)
      batch += "X-Line-" + std::to_string(line) + ": " + std::string(80, 'h') + "\r\n";
    if (!send_bytes(browser.get(), batch, idle_ms)) break;  // the proxy closed
    sent += batch.size();
    answered = wait_for(browser.get(), POLLIN, 1);
  }
  const received got = recv_until_close(browser.get(), idle_ms);
  EXPECT_EQ(got.bytes, invalid_request_reply);
  EXPECT_NE(got.end, stream_end::idle);
  EXPECT_GT(request_line.size() + sent, 65536u) << "the proxy answered before the header reached its bound";
  EXPECT_LT(sent, 4 * mib) << "the proxy never answered";
  EXPECT_EQ(origin.requests().size(), 0u);
  expect_still_serving();
}

// ---------------------------------------------------------------------------
// A tunnel flooded towards a slow reader.

TEST_F(Resilience, FloodedTunnelDeliversEveryByteInOrderToASlowReader) {
  ASSERT_TRUE(start_proxy({}));
  busy_origin origin;
  const std::uint64_t size = scaled<std::uint64_t>(32, 8) * mib;
  unique_fd browser = connect_loopback(port);
  ASSERT_TRUE(browser.get() >= 0);
  ASSERT_EQ(open_tunnel(browser.get(), origin.authority()), "");
  // As fast as the tunnel takes them, in writes of 1 MiB.
  stream_sum sent;
  ASSERT_TRUE(send_bytes(browser.get(), "POST /slow-sum/flood HTTP/1.0\r\nContent-Length: " +
                                         std::to_string(size) + "\r\n\r\n"));
  ASSERT_TRUE(send_stream(browser.get(), 11, size, &sent, idle_ms, mib));
  const received answer = recv_until_close(browser.get(), idle_ms);
  EXPECT_EQ(answer.bytes, response_with(body_report(size, sent.value())));
  const std::optional<transfer_record> taken = origin.record("/slow-sum/flood");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->complete);
  EXPECT_EQ(taken->sum, stream_checksum(11, size));
  expect_still_serving();
}

// Both ways at once: the browser sends a large body while the server sends
// every piece straight back. A relay that served one side at a time with
// blocking writes would hang here for good: stuck writing to the server while
// the server is stuck writing to the proxy, whose receive side it no longer
// reads. The relay writes only what a side takes and keeps reading the other
// side meanwhile. Through a tunnel the bytes pass untouched from the start; as
// a plain POST the upload is still going while the server's header is read
// and rebuilt.
TEST_F(Resilience, TunnelCarriesBothWaysAtOnce) { expect_echoed_while_sending(true); }

TEST_F(Resilience, PlainPostCarriesBothWaysAtOnce) { expect_echoed_while_sending(false); }

// A server that answers in full before it reads the upload, the browser
// sending and reading at once: the proxy passes the answer while the upload
// waits for the server. A relay blocked in a write of the upload would keep
// the server stuck in writing its answer: for a plain POST already while the
// server's header is being collected.
TEST_F(Resilience, PlainPostUploadWaitsWhileTheAnswerPasses) { expect_answer_before_upload(false); }

TEST_F(Resilience, TunnelUploadWaitsWhileTheAnswerPasses) { expect_answer_before_upload(true); }

// ---------------------------------------------------------------------------
// Rule files changing under load.

// A blockfile that blocks /c and either /a or /b on 127.0.0.1, among lines
// for other hosts, so that a reload is more than a few bytes.
std::string alternating_rules(bool blocks_a) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "host" + std::to_string(i) + ".invalid/(x|y)[0-9]+\n";
  text += blocks_a ? "127.0.0.1/a/\n" : "127.0.0.1/b/\n";
  text += "127.0.0.1/c/\n";
  return text;
}

TEST_F(Resilience, BlockfileRewrittenUnderLoadGivesOldOrNewAnswers) {
  const std::string blockfile = dir.file("blockfile");
  ASSERT_TRUE(replace_file(blockfile, alternating_rules(true)));
  ASSERT_TRUE(start_proxy({"blockfile " + blockfile}));
  busy_origin origin;
  const int rewrites = 100;
  const std::uint64_t per_rewrite = scaled<std::uint64_t>(20, 5);
  const std::uint64_t requests = rewrites * per_rewrite;

  // Each path has its legal answers under the old and the new file: /a and /b
  // are blocked by one version and served under the other, /c is blocked by
  // both, /d by neither.
  const auto blocked = [&](const std::string& path, const std::string& pattern) {
    return blocked_reply(url_encoded(origin.authority()), url_encoded(path), url_encoded(pattern));
  };
  std::mutex mutex;
  std::map<std::string, int> answers;  // "blocked /a", "served /a", ...
  std::vector<std::string> problems;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<int> rewritten{0};
  std::vector<std::thread> browsers;
  for (int b = 0; b < 50; ++b) {
    browsers.emplace_back([&] {
      for (std::uint64_t k; (k = next.fetch_add(1)) < requests;) {
        const char which = "abcd"[k % 4];
        const std::string path = std::string("/") + which + "/" + std::to_string(k);
        const std::string pattern = std::string("127.0.0.1/") + which + "/";
        std::string outcome;
        unique_fd browser = connect_loopback(port, idle_ms);
        received got;
        if (browser.get() >= 0 && send_bytes(browser.get(), get_request(origin.url(path)), idle_ms))
          got = recv_until_close(browser.get(), idle_ms);
        if (got.end == stream_end::closed && got.bytes == relayed_response(path_body(path)) &&
            which != 'c') {
          outcome = std::string("served /") + which;
        } else if (got.end == stream_end::closed && got.bytes == blocked(path, pattern) &&
                   which != 'd') {
          outcome = std::string("blocked /") + which;
        }
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (outcome.empty()) {
            problems.push_back(path + ": \"" + got.bytes.substr(0, 300) + "\"");
          } else {
            ++answers[outcome];
          }
        }
        // Every per_rewrite answers the file changes, alternating.
        if ((done.fetch_add(1) + 1) % per_rewrite == 0) {
          std::lock_guard<std::mutex> lock(mutex);
          const int r = ++rewritten;
          if (r <= rewrites && !replace_file(blockfile, alternating_rules(r % 2 == 0)))
            problems.push_back("cannot rewrite the blockfile");
        }
      }
    });
  }
  for (std::thread& t : browsers) t.join();
  EXPECT_TRUE(problems.empty()) << problems.size() << " wrong answers, the first: " << problems.front();
  EXPECT_GE(rewritten.load(), rewrites);
  // Both versions answered: the rewrites took effect while the load went on.
  EXPECT_GT(answers["blocked /a"], 0);
  EXPECT_GT(answers["served /a"], 0);
  EXPECT_GT(answers["blocked /b"], 0);
  EXPECT_GT(answers["served /b"], 0);
  EXPECT_TRUE(proxy.running()) << log();
  // The last version is in force: after an even number of rewrites, /a is blocked.
  EXPECT_EQ(fetch_raw(port, get_request(origin.url("/a/last"))), blocked("/a/last", "127.0.0.1/a/"));
  EXPECT_EQ(fetch_from(origin, "/b/last"), "");
}

TEST_F(Resilience, TrustedReferrerAppendsAtOnceEachLandWhole) {
  busy_origin origin;
  const std::string trustfile = dir.file("trustfile");
  ASSERT_TRUE(write_file(trustfile, "+trusted.invalid\n"));
  // Every .invalid host is reached through the busy origin as a parent proxy.
  ASSERT_TRUE(write_file(dir.file("forwardfile"), "invalid " + origin.authority() + " . .\n"));
  ASSERT_TRUE(start_proxy({"trustfile " + trustfile, "forwardfile " + dir.file("forwardfile")}));

  const int hosts = 20;
  const auto url_of = [](int n) { return "http://host" + std::to_string(n) + ".invalid/"; };
  // Twenty browsers start together, each asking for a new host with a
  // trusted referrer; twenty children append to the file at about the same time.
  std::barrier start(hosts);
  std::vector<std::string> answers(hosts);
  std::vector<std::thread> browsers;
  for (int n = 0; n < hosts; ++n) {
    browsers.emplace_back([&, n] {
      start.arrive_and_wait();
      unique_fd browser = connect_loopback(port, idle_ms);
      if (browser.get() < 0) return;
      if (!send_bytes(browser.get(), get_request(url_of(n), "Referer: http://trusted.invalid/page\r\n"),
                      idle_ms))
        return;
      answers[n] = recv_until_close(browser.get(), idle_ms).bytes;
    });
  }
  for (std::thread& t : browsers) t.join();
  for (int n = 0; n < hosts; ++n)
    EXPECT_EQ(answers[n], relayed_response(path_body(url_of(n)))) << "host " << n;

  // Each host's line is there once, whole, and nothing else was added.
  const std::string text = read_file(trustfile);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t eol = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  std::vector<std::string> expected = {"+trusted.invalid"};
  for (int n = 0; n < hosts; ++n) expected.push_back("~host" + std::to_string(n) + ".invalid");
  std::sort(lines.begin() + 1, lines.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(lines, expected) << text;

  // The grown file still loads: each host is now trusted without a referrer.
  for (int n = 0; n < hosts; ++n)
    EXPECT_EQ(fetch_raw(port, get_request(url_of(n))), relayed_response(path_body(url_of(n))))
        << "host " << n;
  EXPECT_TRUE(proxy.running()) << log();
}

}  // namespace
}  // namespace mordane::e2e
