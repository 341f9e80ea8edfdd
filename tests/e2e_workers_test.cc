// tests/e2e_workers_test.cc: the processes that serve connections: workers
// that live across connections (each connection served with the rule versions
// of its accept, nothing of one connection in the next, a killed worker
// replaced), the bound of max-clients, a fork failure, and the signals.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/filters_support.h"
#include "tests/support/harness.h"
#include "tests/support/load_support.h"

namespace mordane::e2e {
namespace {

// Ceiling for waits that the proxy itself should end by replying or closing. A passing test does
// not use it up; a wait that runs out shows as stream_end::idle, which the tests count as a
// failure.
constexpr int idle_ms = scaled(20000, 60000);

// Builds a request in the form a proxy takes, with the whole URL in the first line. Each line in
// headers must bring its own CRLF, because the one added here is the blank line that ends the
// header: "Cookie: a=1\r\n" gives the GET line, the cookie line and then the blank line.
std::string get_request(const std::string& url, const std::string& headers = "") {
  return "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n";
}

// A forwardfile line that sends hosts under .invalid through the server on this port. Such names
// do not resolve, so the tests can use made-up sites and still see what the proxy would send them.
std::string invalid_hosts_via(int port) {
  return "invalid 127.0.0.1:" + std::to_string(port) + " . .\n";
}

// Searching backwards from position 0 can match only at the very start, so the same words inside a
// page body do not count. The status line has to end in a bare newline.
bool is_blocked(const std::string& reply) {
  return reply.rfind("HTTP/1.0 202 Request for blocked URL\n", 0) == 0;
}

// Counts a process as gone once its /proc entry has vanished or it is a zombie, which has ended
// but was not yet reaped by its parent. A line that cannot be parsed counts as still running.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter follows the command name, which stands in parentheses and may hold spaces and
  // parentheses of its own. The last ')' is therefore the one to count from: in "71 (a) b) Z 1" it
  // leads to Z, where the first would lead to b.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits (bounded) until every pid has ended; those still running.
std::vector<pid_t> wait_gone(const std::vector<pid_t>& pids, int timeout_ms) {
  // One deadline for the whole list, so the wait does not grow with the number of pids.
  const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<pid_t> left;
    for (const pid_t pid : pids)
      if (!process_gone(pid)) left.push_back(pid);
    // The clock is looked at after the sweep, so the pids are checked at least once even with a
    // timeout of 0. An empty result means success, which is why callers test for empty().
    if (left.empty() || ms_until(deadline) == 0) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class Workers : public ProxyTest {
 protected:
  // These tests expect one process to serve several connections in a row, which cannot be seen
  // when each connection gets a fresh child. A skip in SetUp keeps the test body from running.
  void SetUp() override {
    if (fresh_child_mode()) GTEST_SKIP() << "about long-lived workers";
  }
};

TEST_F(Workers, ManyConnectionsGoThroughFewWorkers) {
  ASSERT_TRUE(start_proxy({}));
  busy_origin origin;
  const std::uint64_t connections = scaled<std::uint64_t>(2000, 400);
  // Shared by the four browsers, so that together they make exactly the wanted number of requests,
  // however unevenly the threads run.
  std::atomic<std::uint64_t> next{0};
  std::mutex mutex;
  std::set<pid_t> seen;
  std::vector<std::string> problems;
  std::vector<std::thread> browsers;
  for (int b = 0; b < 4; ++b) {
    browsers.emplace_back([&] {
      // fetch_add returns the value before the addition, so each k from 0 to connections - 1 goes
      // to one thread. A thread stops when it draws a number past the end.
      for (std::uint64_t k; (k = next.fetch_add(1)) < connections;) {
        const std::string path = "/few/" + std::to_string(k);
        const std::string got = fetch_raw(port, get_request(origin.url(path)));
        // Taken after the fetch, so that the requests themselves overlap; it guards only problems
        // and seen.
        std::lock_guard<std::mutex> lock(mutex);
        if (got != relayed_response(path_body(path))) problems.push_back(path + ": " + got);
        // A sample at every 50th request, 40 of them for 2000 connections. The set counts a
        // long-lived worker once, while a proxy that forks for each connection would keep adding
        // new pids.
        if (k % 50 == 0)
          for (const pid_t pid : children_of(proxy.pid())) seen.insert(pid);
      }
    });
  }
  for (std::thread& t : browsers) t.join();
  // The message is built only when the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(problems.empty()) << problems.size() << " wrong, the first " << problems.front();
  // Four browsers at once need four workers busy and a few kept ready.
  EXPECT_LE(seen.size(), 12u) << "processes seen over " << connections << " connections";
  // The set above holds samples taken under load; this counts what is left once the browsers are
  // done.
  EXPECT_LE(children_of(proxy.pid()).size(), 12u);
}

// Round r of the blockfile blocks the paths /r0/ to /rR/: an answer for
// /rN/... is blocked exactly when the version that served it is round N or later.
std::string rounds_blocked(int r) {
  // For r = 2 the text has lines for /r0/, /r1/ and /r2/. The closing slash matters: without it
  // the line of round 1 would also be the beginning of the paths of round 10.
  std::string text;
  for (int i = 0; i <= r; ++i) text += "127.0.0.1/r" + std::to_string(i) + "/\n";
  return text;
}

TEST_F(Workers, ReloadUnderLoadServesEachConnectionWithTheRulesOfItsAccept) {
  const std::string blockfile = dir.file("blockfile");
  // Round 0 is in place before the proxy starts, in step with completed starting at 0: a request
  // for /r0/ must be blocked from the first connection on.
  ASSERT_TRUE(write_rule_file(blockfile, rounds_blocked(0)));
  ASSERT_TRUE(start_proxy({"blockfile " + blockfile}));
  busy_origin origin;

  const int rounds = scaled(150, 60);
  // The newest round whose file is known to be in place. The browsers use it as the lower limit
  // for the version that may answer them.
  std::atomic<int> completed{0};
  std::atomic<bool> writing{true};
  std::mutex mutex;
  std::vector<std::string> problems;
  std::map<std::string, int> answers;
  std::thread writer([&] {
    for (int r = 1; r <= rounds; ++r) {
      // A time of its own for each round, so that no two share one.
      const std::string fresh = blockfile + ".new";
      // The new text is written under another name and then renamed over the blockfile. A rename
      // replaces the name in one step, so the proxy opens either the whole old file or the whole
      // new one, not a half-written one.
      if (!write_rule_file(fresh, rounds_blocked(r), {.tv_sec = 1100000000 + r, .tv_nsec = 0}) ||
          std::rename(fresh.c_str(), blockfile.c_str()) != 0) {
        std::lock_guard<std::mutex> lock(mutex);
        problems.push_back("cannot rewrite the blockfile");
      }
      // Set after the rename. In the other order a browser could read r while the old file was
      // still there, and blame the proxy for an answer that was right.
      completed.store(r);
      // Leaves time for connections to fall between two rounds; 150 rounds then take a little over
      // two seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // Ends the browsers, which keep asking for as long as rounds are being written.
    writing.store(false);
  });
  std::vector<std::thread> browsers;
  for (int b = 0; b < 16; ++b) {
    browsers.emplace_back([&, b] {
      for (int k = 0; writing.load(); ++k) {
        // The round in force before the first byte: the connection is
        // accepted after it, so its answer comes from this round or a later one.
        const int before = completed.load();
        // With before = 10, k = 3 asks for round 10, which must be blocked, while k = 4 and k = 5
        // ask for rounds 11 and 12. Those may be blocked or served, depending on whether the round
        // arrived in the meantime.
        const int asked = before + (k % 3);  // also rounds that may come later
        // The browser's number and its count make the path unique, so that an answer meant for
        // another connection matches neither expected reply.
        const std::string path =
            "/r" + std::to_string(asked) + "/" + std::to_string(b) + "-" + std::to_string(k);
        const std::string got = fetch_raw(port, get_request(origin.url(path)));
        std::lock_guard<std::mutex> lock(mutex);
        // Compares the entire reply, including the rule that blocked it. An answer blocked by the
        // line of another round is thus an error too, not a success.
        const bool blocked = got == blocked_reply(url_encoded(origin.authority()), url_encoded(path),
                                                  url_encoded("127.0.0.1/r" +
                                                              std::to_string(asked) + "/"));
        const bool served = got == relayed_response(path_body(path));
        if (!blocked && !served)
          problems.push_back(path + ": neither answer: " + got.substr(0, 200));
        else if (asked == before && !blocked)
          problems.push_back(path + ": served by a version older than round " +
                             std::to_string(before));
        else
          ++answers[blocked ? "blocked" : "served"];
      }
    });
  }
  // The writer goes first: the browsers leave their loops only after it has cleared writing.
  writer.join();
  for (std::thread& t : browsers) t.join();
  EXPECT_TRUE(problems.empty()) << problems.size() << " wrong, the first: " << problems.front();
  // Both kinds of answer must have occurred, or the run has shown nothing about versions changing
  // under load. A kind that did not occur reads as 0 from the map.
  EXPECT_GT(answers["blocked"], 0);
  EXPECT_GT(answers["served"], 0);
  EXPECT_TRUE(proxy.running()) << log();
  // Workers of the replaced versions have ended: the last round is in force
  // and few workers are left.
  const std::string last = "/r" + std::to_string(rounds) + "/last";
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request(origin.url(last)))));
  // Workers may still be finishing a connection when the browsers have their answers, so the count
  // below waits for them.
  EXPECT_TRUE(wait_connections_finished(proxy.pid(), idle_ms).empty());
  // Well below the 60 or more rounds written, so keeping one worker for each replaced version
  // would exceed it.
  EXPECT_LE(children_of(proxy.pid()).size(), 24u);
}

// With max-clients 1 one worker serves every connection in turn; what one
// connection set up must be gone when the next comes.
TEST_F(Workers, NothingOfOneConnectionReachesTheNext) {
  // Plays the next proxy for all the .invalid hosts and records what it receives, which shows the
  // exact bytes that left the proxy.
  origin_server parent({.pieces = {ok_response("ok")}});
  ASSERT_TRUE(write_rule_file(dir.file("cookiefile"), "sends.invalid\n"));
  ASSERT_TRUE(write_rule_file(dir.file("trustfile"), "+trusted.invalid\n+sends.invalid\n"));
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), "ads.invalid\n"));
  ASSERT_TRUE(write_rule_file(dir.file("forwardfile"), invalid_hosts_via(parent.port())));
  ASSERT_TRUE(start_proxy({"max-clients 1", "cookiefile " + dir.file("cookiefile"),
                           "trustfile " + dir.file("trustfile"),
                           "blockfile " + dir.file("blockfile"),
                           "forwardfile " + dir.file("forwardfile")}));
  struct step {
    const char* what;
    std::string request;
    std::string reaches_origin;  // "" when the proxy answers itself
    std::string reply_start;
  };
  const std::string close = "Connection: close\r\n\r\n";
  // The order is part of the test, because each step looks for something an earlier one left
  // behind. The first leaves a cookie and a trusted referrer, which the second and third must not
  // inherit. The fourth leaves nine body bytes unread, and the fifth checks that they are not put
  // before or into its own request.
  const step steps[] = {
      {"cookies sent to the site that may have them",
       get_request("http://sends.invalid/a", "Cookie: a=1\r\nReferer: http://trusted.invalid/\r\n"),
       "GET http://sends.invalid/a HTTP/1.0\r\nCookie: a=1\r\n" + close, "HTTP/1.0 200 OK"},
      {"no cookie line the browser did not send",
       get_request("http://sends.invalid/b"), "GET http://sends.invalid/b HTTP/1.0\r\n" + close,
       "HTTP/1.0 200 OK"},
      {"no referrer of the last connection lets an untrusted site through",
       get_request("http://new.invalid/"), "", "HTTP/1.0 202 "},
      {"a blocked request leaves its body unread",
       "GET http://ads.invalid/ HTTP/1.0\r\nContent-Length: 9\r\n\r\nLEFTOVER!", "",
       "HTTP/1.0 202 Request for blocked URL"},
      {"none of it goes to the next server",
       get_request("http://trusted.invalid/c", "Cookie: b=2\r\n"),
       "GET http://trusted.invalid/c HTTP/1.0\r\n" + close, "HTTP/1.0 200 OK"},
  };
  // Set by the first step and compared in the later ones. Without the same pid throughout, a clean
  // result would say nothing about state kept inside a worker.
  std::optional<pid_t> worker;
  std::size_t served = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    const std::string got = fetch_raw(port, s.request);
    EXPECT_EQ(got.rfind(s.reply_start, 0), 0u) << got;
    // served counts just the steps that reach the parent, so it doubles as the index of the newest
    // request there. Steps one, two and five do, which leaves it at 3.
    if (!s.reaches_origin.empty()) {
      ASSERT_TRUE(parent.wait_served(++served));
      EXPECT_EQ(parent.request(served - 1), s.reaches_origin);
    }
    const std::vector<pid_t> children = children_of(proxy.pid());
    ASSERT_EQ(children.size(), 1u);
    if (!worker) worker = children[0];
    EXPECT_EQ(children[0], *worker) << "the connections were not served by one worker";
  }
  // Catches a request that got through although its step expected the proxy to answer by itself.
  EXPECT_EQ(parent.requests().size(), served);
  // The refused site must not have been added: the file still holds exactly its two starting
  // lines.
  EXPECT_EQ(read_file(dir.file("trustfile")), "+trusted.invalid\n+sends.invalid\n");
}

TEST_F(Workers, BytesLeftInTheRelayOfOneConnectionNeverReachTheNext) {
  ASSERT_TRUE(start_proxy({"max-clients 1"}));
  busy_origin origin;
  std::optional<pid_t> worker;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // A large body that the browser stops reading: bytes are still on their
    // way (in the pipe, the buffers) when its connection ends.
    {
      // Lives in a block of its own, so that the socket is closed before the next connection is
      // made.
      unique_fd browser = connect_loopback(port);
      ASSERT_TRUE(browser.get() >= 0);
      ASSERT_TRUE(send_bytes(browser.get(), get_request(origin.url("/bytes/20000000/7"))));
      char buf[65536];
      std::size_t got = 0;
      // Reads at least 200000 of the 20000000 bytes, so that the relay is in full flow when the
      // browser leaves.
      while (got < 200000) {
        const ssize_t n = recv_some(browser.get(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
      }
      // With a linger time of 0 the close resets the connection instead of ending it in order, so
      // the worker meets an error in the middle of its relay.
      const linger at_once = {.l_onoff = 1, .l_linger = 0};
      setsockopt(browser.get(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    }
    // The next connection gets its own bytes and nothing else.
    const std::size_t size = 300000 + static_cast<std::size_t>(round);
    // The last number selects the stream and runs from 1 to 4, while the abandoned reply used 7.
    // Bytes left over from that one would therefore show as a wrong body.
    const std::string path = "/bytes/" + std::to_string(size) + "/" + std::to_string(round + 1);
    const std::string reply = fetch_raw(port, get_request(origin.url(path)));
    const std::size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
    // The 4 skips the blank line that ends the header. Comparing inside EXPECT_TRUE keeps some
    // 300000 bytes of body out of a failure message.
    EXPECT_TRUE(reply.substr(body + 4) == stream_piece(static_cast<std::uint64_t>(round + 1), 0, size))
        << "the body is not the stream of its own request";
    const std::vector<pid_t> children = children_of(proxy.pid());
    ASSERT_EQ(children.size(), 1u);
    if (!worker) worker = children[0];
    EXPECT_EQ(children[0], *worker);
  }
}

TEST_F(Workers, DebugCopiesOfOneConnectionStayWithIt) {
  ASSERT_TRUE(start_proxy({"max-clients 1", "debug 16"}));
  origin_server origin({.pieces = {ok_response("copied")}});
  // The starting text is read right after this, so the listening line has to be there already;
  // arriving later, it would break the exact comparisons below.
  ASSERT_TRUE(wait_for_log(label() + ": listening on"));
  std::string expected = log();
  for (int i = 0; i < 3; ++i) {
    const std::string got = fetch_raw(port, get_request(origin.url("/raw/" + std::to_string(i))));
    ASSERT_TRUE(origin.wait_served(static_cast<std::size_t>(i) + 1));
    // The log has to grow by the request as the server received it, followed by the reply as the
    // browser received it, with nothing between them.
    expected += origin.request(static_cast<std::size_t>(i)) + got;
    // The wait allows for a log written a moment after the reply. The equality that follows then
    // shows that nothing else was written, such as bytes of an earlier connection.
    EXPECT_TRUE(wait_for_log(expected)) << log();
    EXPECT_EQ(log(), expected);
  }
  EXPECT_EQ(children_of(proxy.pid()).size(), 1u);
}

TEST_F(Workers, KilledWorkerIsReplacedAndTheNextRequestServed) {
  ASSERT_TRUE(start_proxy({"max-clients 1"}));
  // The server holds its connection open, so the tunnel can end only through the kill.
  origin_server origin({.pieces = {ok_response("again")}, .end = reply_end::wait_close});
  unique_fd tunnel = connect_loopback(port);
  ASSERT_TRUE(tunnel.get() >= 0);
  ASSERT_EQ(open_tunnel(tunnel.get(), origin.authority()), "");
  std::vector<pid_t> serving;
  // Polls for up to 2 seconds until a child is seen holding the tunnel, so that the signal goes to
  // the process that really serves it.
  for (int i = 0; i < 100 && serving.empty(); ++i) {
    serving = children_holding_connections(proxy.pid());
    if (serving.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(serving.size(), 1u);
  ASSERT_EQ(kill(serving[0], SIGKILL), 0);
  // The browser sees its connection closed, as with a child that died.
  const received rest = recv_until_close(tunnel.get(), idle_ms);
  EXPECT_NE(rest.end, stream_end::idle);
  // The dead worker must be out of the way first, or the count of children below could include it.
  EXPECT_TRUE(wait_gone(serving, wait_ms).empty());

  origin_server plain({.pieces = {ok_response("next")}});
  const std::string got = fetch_raw(port, get_request(plain.url("/next")));
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK", 0), 0u) << got;
  EXPECT_EQ(got.substr(got.size() - 4), "next");
  const std::vector<pid_t> now = children_of(proxy.pid());
  ASSERT_EQ(now.size(), 1u);
  // A different pid shows that a new process took the place of the killed one.
  EXPECT_NE(now[0], serving[0]);
  EXPECT_TRUE(proxy.running()) << log();
}

// A browser that connects right after the only worker, idle, was killed: the
// listener may already have sent it the connection, which died with it.
TEST_F(Workers, ConnectionHandedToAWorkerKilledWhileIdleIsServedByAnother) {
  ASSERT_TRUE(start_proxy({"max-clients 1"}));
  busy_origin origin;
  // Whether the connection reaches the dying worker or its successor is a matter of timing, so the
  // race is run twenty times.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string before = "/before/" + std::to_string(round);
    // A finished request proves that a worker is up and has nothing left to do before it is
    // killed.
    ASSERT_EQ(fetch_raw(port, get_request(origin.url(before))), relayed_response(path_body(before)));
    std::vector<pid_t> alive;
    // The list of children can still name a process that has ended but was not reaped, such as the
    // one killed in the round before.
    for (const pid_t pid : children_of(proxy.pid()))
      if (!process_gone(pid)) alive.push_back(pid);
    ASSERT_EQ(alive.size(), 1u);
    ASSERT_EQ(kill(alive[0], SIGKILL), 0);
    // No wait between the kill and this request: a pause would let the listener notice the death
    // first and hide the case under test.
    const std::string path = "/after-kill/" + std::to_string(round);
    EXPECT_EQ(fetch_raw(port, get_request(origin.url(path))), relayed_response(path_body(path)));
    // Makes sure the victim has ended before the next round looks for its one live worker.
    EXPECT_TRUE(wait_gone(alive, wait_ms).empty());
  }
  EXPECT_TRUE(proxy.running()) << log();
}

// ---------------------------------------------------------------------------
// The bound of max-clients, in either process model.

class Bound : public ProxyTest {};

TEST_F(Bound, SilentConnectionsTakeNoProcessAndANormalRequestIsServed) {
  ASSERT_TRUE(start_proxy({"max-clients 8"}));
  busy_origin origin;
  const int silent_count = scaled(2000, 600);
  std::vector<unique_fd> silent;
  for (int i = 0; i < silent_count; ++i) {
    // Non-blocking, so that a full accept queue cannot hold up the loop. A connect still under way
    // reports EINPROGRESS, which is as good as success here.
    unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(s.get() >= 0) << std::strerror(errno);
    const sockaddr_in to = loopback_sockaddr(port);
    const int r = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
    // Kept in the vector so that the sockets stay open, and silent, until the test ends.
    silent.push_back(std::move(s));
  }
  for (int i = 0; i < 5; ++i) {
    const std::string path = "/meanwhile/" + std::to_string(i);
    // Connects and sends with the long limit too, since this browser may have to queue behind the
    // silent ones.
    unique_fd browser = connect_loopback(port, idle_ms);
    ASSERT_TRUE(browser.get() >= 0) << std::strerror(errno);
    ASSERT_TRUE(send_bytes(browser.get(), get_request(origin.url(path)), idle_ms));
    const received got = recv_until_close(browser.get(), idle_ms);
    EXPECT_EQ(got.bytes, relayed_response(path_body(path)));
    EXPECT_LE(children_of(proxy.pid()).size(), 8u);
  }
  // The waiting connections may cost the listener some memory, but it must stay below 64 MiB with
  // all of them open.
  const std::optional<long> rss = resident_kib(proxy.pid());
  ASSERT_TRUE(rss.has_value());
  EXPECT_LT(*rss, 64 * 1024) << "KiB";
  EXPECT_TRUE(proxy.running()) << log();
}

TEST_F(Bound, BusyConnectionsBeyondTheBoundWaitAndAreServedInTurn) {
  ASSERT_TRUE(start_proxy({"max-clients 2"}));
  // Keeps the server side open, so that a tunnel occupies its process until the browser closes it.
  origin_server origin({.pieces = {ok_response("held")}, .end = reply_end::wait_close});
  // Two tunnels take both processes; a third connection waits for one.
  std::vector<unique_fd> tunnels;
  for (int i = 0; i < 2; ++i) {
    tunnels.push_back(connect_loopback(port));
    ASSERT_TRUE(tunnels.back().get() >= 0);
    ASSERT_EQ(open_tunnel(tunnels.back().get(), origin.authority()), "");
  }
  busy_origin plain;
  unique_fd third = connect_loopback(port);
  ASSERT_TRUE(third.get() >= 0);
  ASSERT_TRUE(send_bytes(third.get(), get_request(plain.url("/third"))));
  char byte;
  // -2 means that nothing arrived within the 300 ms: the connection is neither answered nor
  // closed, but still waiting.
  EXPECT_EQ(recv_some(third.get(), &byte, 1, 300), -2) << "served beyond the bound";
  EXPECT_LE(children_of(proxy.pid()).size(), 2u);
  tunnels[0].reset();  // one tunnel ends: its process is free again
  const received got = recv_until_close(third.get(), idle_ms);
  EXPECT_EQ(got.bytes, relayed_response(path_body("/third")));
  EXPECT_LE(children_of(proxy.pid()).size(), 2u);
}

// The proxy started by a user that may run one process only (itself), so
// that every fork fails; running as root, a user id nobody else uses.
TEST_F(Bound, ForkFailureAnswersAtOnceWithoutStallingTheNextConnection) {
  struct mode {
    const char* what;
    std::vector<std::string> directives;
  };
  const mode modes[] = {{"workers", {}}, {"fork-per-connection", {"fork-per-connection"}}};
  for (const mode& m : modes) {
    SCOPED_TRACE(m.what);
    // The proxy may run under another user id, which must be able to enter the directory and read
    // the configuration.
    chmod(dir.path().c_str(), 0755);
    port = free_port();
    std::string text = "listen-address 127.0.0.1:" + std::to_string(port) + "\n";
    for (const std::string& d : m.directives) text += d + "\n";
    ASSERT_TRUE(write_file(dir.file("limited.conf"), text));
    chmod(dir.file("limited.conf").c_str(), 0644);
    // The command is built as a chain in which each program runs the next: prlimit sets the limit,
    // setpriv changes the user when needed, and the proxy inherits both.
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--nproc=1"};
    // A user of its own, who runs nothing else on the machine.
    const std::string user = std::to_string(40000 + getpid() % 20000);
    if (geteuid() == 0)
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user,
                               "--clear-groups"});
    argv.insert(argv.end(), {mordane_bin, dir.file("limited.conf")});
    process limited;
    ASSERT_TRUE(limited.start({.path = argv[0], .argv = argv},
                              {.out_path = dir.file("limited.out"),
                               .err_path = dir.file("limited.err")}));
    ASSERT_TRUE(limited.wait_listening(port)) << read_file(dir.file("limited.err"));
    busy_origin origin;
    const std::string first = fetch_raw(port, get_request(origin.url("/first")));
    // Where forking still works the case cannot be produced, so the test is skipped rather than
    // failed.
    if (first.find("can't fork") == std::string::npos)
      GTEST_SKIP() << "the process limit does not hold here: " << first.substr(0, 100);
    // The reply is this text alone, without a status line. EAGAIN is what fork reports when the
    // user has reached the process limit.
    EXPECT_EQ(first, mordane_bin + ": can't fork: errno = " + std::to_string(EAGAIN));
    // The next connection gets its answer well before the 5 s that a
    // listener sleeping after each failure would take.
    unique_fd next = connect_loopback(port);
    ASSERT_TRUE(next.get() >= 0);
    ASSERT_TRUE(send_bytes(next.get(), get_request(origin.url("/next"))));
    const received got = recv_until_close(next.get(), 3500);
    EXPECT_NE(got.end, stream_end::idle);  // closed, or reset for the request left unread
    EXPECT_EQ(got.bytes, first);
    const std::string logged = read_file(dir.file("limited.out"));
    // The browser is given the number of the error, the log its wording.
    EXPECT_NE(logged.find(mordane_bin + ": can't fork: Resource temporarily unavailable\n"),
              std::string::npos)
        << logged;
    // The next mode writes the same configuration and output files, so this proxy has to end
    // first.
    limited.stop();
  }
}

// ---------------------------------------------------------------------------
// Signals.

class Signals : public ProxyTest {
 protected:
  // The extra directives for each process model; the empty list stands for the default, the
  // workers.
  const std::vector<std::string> models[3] = {{}, {"fork-per-connection"}, {"single-threaded"}};
};

TEST_F(Signals, HangupReopensTheLogfileAndJarfileByNameAndGoesOn) {
  for (const std::vector<std::string>& model : models) {
    for (const int sig : {SIGHUP, SIGUSR1}) {
      SCOPED_TRACE((model.empty() ? std::string("workers") : model[0]) + " " + strsignal(sig));
      // The cookie in the reply gives the jarfile something to record, so that both files can be
      // checked before and after the signal.
      origin_server origin(
          {.pieces = {"HTTP/1.0 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 2\r\n\r\nok"}});
      const std::string logfile = dir.file("proxy.log"), jar = dir.file("jar");
      // Each pass uses the same two names. A log left by the pass before would contain /before and
      // spoil the checks on the new file.
      std::remove(logfile.c_str());
      std::remove(jar.c_str());
      std::vector<std::string> directives = {"logfile " + logfile, "jarfile " + jar, "debug 1"};
      directives.insert(directives.end(), model.begin(), model.end());
      ASSERT_TRUE(start_proxy(directives));
      fetch_raw(port, get_request(origin.url("/before")));
      ASSERT_TRUE(origin.wait_served(1));
      // logrotate's way: rename the files, then tell the proxy.
      ASSERT_EQ(std::rename(logfile.c_str(), (logfile + ".1").c_str()), 0);
      ASSERT_EQ(std::rename(jar.c_str(), (jar + ".1").c_str()), 0);
      ASSERT_EQ(kill(proxy.pid(), sig), 0);
      struct stat status;
      // The rename took the name away, so its return shows that the proxy has opened the file
      // again. The signal is handled at a time of the proxy's choosing, hence polling for up to 5
      // seconds.
      for (int i = 0; i < 500 && stat(logfile.c_str(), &status) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(stat(logfile.c_str(), &status), 0) << "the logfile was not opened again";
      const std::string got = fetch_raw(port, get_request(origin.url("/after")));
      EXPECT_EQ(got.rfind("HTTP/1.0 200 OK", 0), 0u) << got;
      EXPECT_TRUE(proxy.running());
      // Each request must appear on its own side of the change: /before in the renamed log and
      // /after in the new one, with neither in both.
      const std::string old_log = read_file(logfile + ".1"), new_log = read_file(logfile);
      EXPECT_NE(old_log.find("/before"), std::string::npos) << old_log;
      EXPECT_EQ(old_log.find("/after"), std::string::npos) << old_log;
      EXPECT_NE(new_log.find("GPC\t" + origin.authority() + "/after\n"), std::string::npos)
          << new_log;
      EXPECT_EQ(new_log.find("/before"), std::string::npos) << new_log;
      const std::string old_jar = read_file(jar + ".1"), new_jar = read_file(jar);
      EXPECT_NE(old_jar.find("s=1"), std::string::npos) << old_jar;
      // The second cookie went to a jarfile under the old name, so the jar was reopened as well as
      // the log.
      EXPECT_NE(new_jar.find("s=1"), std::string::npos) << new_jar;
      stop_proxy();
    }
  }
}

// The listener serving a connection itself reopens the files at once, so
// that the lines of the rest of that connection go to the new files.
TEST_F(Signals, HangupDuringASingleThreadedConnectionReopensForItsRemainingLines) {
  for (const int sig : {SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(strsignal(sig));
    origin_server origin(
        {.pieces = {"HTTP/1.0 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 2\r\n\r\nok"}});
    const std::string logfile = dir.file("proxy.log"), jar = dir.file("jar");
    std::remove(logfile.c_str());
    std::remove(jar.c_str());
    ASSERT_TRUE(start_proxy({"logfile " + logfile, "jarfile " + jar, "debug 3", "single-threaded"}));
    unique_fd browser = connect_loopback(port);
    ASSERT_TRUE(browser.get() >= 0);
    const std::string path = "/during";
    // The blank line is held back, which keeps the listener inside this connection, waiting for
    // the rest of the header, while the files are renamed and the signal is sent.
    ASSERT_TRUE(send_bytes(browser.get(), "GET " + origin.url(path) + " HTTP/1.0\r\n"));
    // The listener is inside the connection once it has logged the accept.
    const auto deadline = steady::now() + std::chrono::milliseconds(wait_ms);
    while (read_file(logfile).find("accept connection ... OK") == std::string::npos &&
           ms_until(deadline) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(read_file(logfile).find("accept connection ... OK"), std::string::npos);
    ASSERT_EQ(std::rename(logfile.c_str(), (logfile + ".1").c_str()), 0);
    ASSERT_EQ(std::rename(jar.c_str(), (jar + ".1").c_str()), 0);
    ASSERT_EQ(kill(proxy.pid(), sig), 0);
    struct stat status;
    // Shares the deadline of the loop before it, so both waits together stay within wait_ms.
    while (stat(logfile.c_str(), &status) != 0 && ms_until(deadline) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stat(logfile.c_str(), &status), 0) << "not opened again during the connection";
    // Completes the header, and the request goes on with the reopened files.
    ASSERT_TRUE(send_bytes(browser.get(), "\r\n"));
    const received got = recv_until_close(browser.get(), idle_ms);
    EXPECT_EQ(got.bytes.rfind("HTTP/1.0 200 OK", 0), 0u) << got.bytes;
    const std::string old_log = read_file(logfile + ".1"), new_log = read_file(logfile);
    EXPECT_EQ(old_log.find(path), std::string::npos) << old_log;
    EXPECT_NE(new_log.find("GPC\t" + origin.authority() + path + "\n"), std::string::npos)
        << new_log;
    // The old jar was opened but had received nothing: the cookie comes with the reply, which is
    // after the signal.
    EXPECT_EQ(read_file(jar + ".1"), "");
    EXPECT_NE(read_file(jar).find("s=1"), std::string::npos);
    stop_proxy();
  }
}

TEST_F(Signals, TermEndsTheListenerAndEveryProcessWithAnOpenTunnel) {
  for (const std::vector<std::string>& model : models) {
    for (const int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE((model.empty() ? std::string("workers") : model[0]) + " " + strsignal(sig));
      ASSERT_TRUE(start_proxy(model));
      origin_server origin({.pieces = {"tunnelled"}, .end = reply_end::wait_close});
      unique_fd tunnel = connect_loopback(port);
      ASSERT_TRUE(tunnel.get() >= 0);
      ASSERT_EQ(open_tunnel(tunnel.get(), origin.authority()), "");
      // Taken before the signal, because once the listener has ended its children can no longer be
      // found through it.
      std::vector<pid_t> started = children_of(proxy.pid());
      started.push_back(proxy.pid());
      ASSERT_EQ(kill(proxy.pid(), sig), 0);
      const std::optional<int> status = wait_exit(proxy);
      ASSERT_TRUE(status.has_value()) << "the listener still runs";
      // The shell's convention for an end by signal: 143 for SIGTERM, 130 for SIGINT.
      EXPECT_EQ(*status, 128 + sig);
      EXPECT_TRUE(wait_gone(started, wait_ms).empty()) << "a process outlived the listener";
      // The tunnel ends for the browser too.
      const received rest = recv_until_close(tunnel.get(), idle_ms);
      EXPECT_NE(rest.end, stream_end::idle);
    }
  }
}


// ---------------------------------------------------------------------------
// Time limits.

class TimeLimits : public ProxyTest {};

TEST_F(TimeLimits, RequestHeaderNotCompleteInTimeIsClosedWithoutAReply) {
  const std::vector<std::string> models[] = {{}, {"fork-per-connection"}, {"single-threaded"}};
  for (const std::vector<std::string>& model : models) {
    SCOPED_TRACE(model.empty() ? "workers" : model[0]);
    std::vector<std::string> directives = {"request-timeout 1", "debug 2"};
    directives.insert(directives.end(), model.begin(), model.end());
    ASSERT_TRUE(start_proxy(directives));
    origin_server origin({.pieces = {ok_response("in time")}});
    struct late_case {
      const char* what;
      std::string sent;
      int pause_ms;  // between the bytes
    };
    // The first two cases stall, while the third keeps sending. At 150 ms a byte, its forty or so
    // bytes need about 6 seconds, yet no gap comes near the limit of 1 second. It is closed in
    // time only if the limit covers the whole header and does not start again with each byte.
    const late_case cases[] = {
        {"a first line that never ends", "GET " + origin.url("/never"), 0},
        {"a header that never ends", "GET " + origin.url("/never") + " HTTP/1.0\r\nHost: x", 0},
        {"a header trickled too slowly", get_request(origin.url("/slow")), 150},
    };
    for (const late_case& c : cases) {
      SCOPED_TRACE(c.what);
      unique_fd browser = connect_loopback(port);
      ASSERT_TRUE(browser.get() >= 0);
      bool closed_early = false;
      for (std::size_t i = 0; i < c.sent.size(); ++i) {
        // Without a pause the text goes out in one piece, and the loop over its bytes ends at
        // once.
        if (c.pause_ms == 0) {
          ASSERT_TRUE(send_bytes(browser.get(), c.sent));
          break;
        }
        // A failed send means the proxy has already closed the connection, which is the expected
        // end for the slow header.
        if (!send_bytes(browser.get(), c.sent.substr(i, 1), 1000)) {
          closed_early = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
      }
      // Read even after an early close, since a reply might have been sent before it.
      const received got = recv_until_close(browser.get(), idle_ms);
      EXPECT_TRUE(closed_early || got.end != stream_end::idle);
      EXPECT_EQ(got.bytes, "");
    }
    // An incomplete request must not have been passed on to the server.
    EXPECT_EQ(origin.requests().size(), 0u);
    const std::string line = label() + ": request header not complete within 1 seconds\n";
    EXPECT_TRUE(wait_for_log(line)) << log();
    // A browser that sends its header in time is served.
    const std::string got = fetch_raw(port, get_request(origin.url("/on-time")));
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK", 0), 0u) << got;
    EXPECT_TRUE(proxy.running()) << log();
  }
}

TEST_F(TimeLimits, TricklingBrowsersAreEachClosedAndTheBoundHolds) {
  ASSERT_TRUE(start_proxy({"request-timeout 1", "max-clients 8"}));
  busy_origin origin;
  // Five times the bound of max-clients, so most of these browsers have to wait while others are
  // being served.
  const int count = 40;
  std::vector<unique_fd> trickling;
  for (int i = 0; i < count; ++i) {
    trickling.push_back(connect_loopback(port));
    ASSERT_TRUE(trickling.back().get() >= 0);
  }
  const std::string header = get_request(origin.url("/trickled"));
  std::vector<bool> closed(count, false);
  int open = count;
  std::size_t most = 0;
  const auto deadline = steady::now() + std::chrono::milliseconds(idle_ms);
  // Each pass sends byte number at to the browsers still open, about five bytes a second, and the
  // deadline ends the loop if some are not closed.
  for (std::size_t at = 0; open > 0 && ms_until(deadline) > 0; ++at) {
    for (int i = 0; i < count; ++i) {
      if (closed[i]) continue;
      char byte;
      // A look without waiting: 0 means closed by the proxy, EAGAIN means open with nothing to
      // read, and another error counts as ended.
      const ssize_t n = ::recv(trickling[i].get(), &byte, 1, MSG_DONTWAIT);
      // The send is tried only while the connection looks open. Stopping two bytes short holds
      // back the final blank line, so no header is ever complete. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a signal that would end the test.
      const bool ended = n == 0 || (n < 0 && errno != EAGAIN) ||
                         (n < 0 && at < header.size() - 2 &&
                          ::send(trickling[i].get(), header.data() + at, 1, MSG_NOSIGNAL) < 0);
      EXPECT_LE(n, 0) << "a trickling browser got a reply";
      if (ended) {
        closed[i] = true;
        --open;
      }
    }
    // Sampled on each pass, as the number of processes may rise and fall while browsers are
    // closed.
    most = std::max(most, children_of(proxy.pid()).size());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(open, 0) << "trickling browsers still connected";
  EXPECT_LE(most, 8u);
  // The places taken by the closed browsers must be free again, or this request would find no
  // process.
  EXPECT_EQ(fetch_raw(port, get_request(origin.url("/after"))), relayed_response(path_body("/after")));
}

TEST_F(TimeLimits, RelayWithNothingMovingEndsAfterTheIdleTimeout) {
  ASSERT_TRUE(start_proxy({"idle-timeout 1"}));
  // A tunnel to a server that waits for a request nobody sends.
  origin_server silent({.pieces = {"never"}, .end = reply_end::wait_close});
  unique_fd tunnel = connect_loopback(port);
  ASSERT_TRUE(tunnel.get() >= 0);
  ASSERT_EQ(open_tunnel(tunnel.get(), silent.authority()), "");
  const received rest = recv_until_close(tunnel.get(), idle_ms);
  // An orderly end by the proxy is required here, not merely some end before the test loses
  // patience.
  EXPECT_EQ(rest.end, stream_end::closed);
  EXPECT_EQ(rest.bytes, "");
  // A reply that keeps coming, a piece every 400 ms, outlasts the idle-timeout.
  origin_server slow({.pieces = {"HTTP/1.0 200 OK\r\n\r\n", "a", "b", "c", "d", "e", "f"},
                      .pause_ms = 400});
  // The seven pieces have six pauses of 400 ms between them, about 2.4 seconds in all. That is
  // longer than the timeout of 1 second while each pause is shorter, so the reply arrives whole
  // only if moving bytes start the count again.
  const std::string got = fetch_raw(port, get_request(slow.url("/slow")));
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nabcdef");
}

TEST_F(TimeLimits, WithoutIdleTimeoutAQuietTunnelStaysOpen) {
  ASSERT_TRUE(start_proxy({}));
  origin_server silent({.pieces = {"late"}, .end = reply_end::wait_close});
  unique_fd tunnel = connect_loopback(port);
  ASSERT_TRUE(tunnel.get() >= 0);
  ASSERT_EQ(open_tunnel(tunnel.get(), silent.authority()), "");
  char byte;
  // Quiet for 1.5 seconds, longer than the timeout that ended the tunnel in the test before; -2
  // says that it is still open.
  EXPECT_EQ(recv_some(tunnel.get(), &byte, 1, 1500), -2) << "the quiet tunnel ended";
  // It still carries bytes: the server answers the request that comes now.
  ASSERT_TRUE(send_bytes(tunnel.get(), "GET / HTTP/1.0\r\n\r\n"));
  std::string got;
  // The four bytes may arrive in several parts. A close, an error or a timeout leaves the loop
  // early, and the comparison below then fails on the short text.
  for (char buf[16]; got.size() < 4;) {
    const ssize_t n = recv_some(tunnel.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "late");
}

}  // namespace
}  // namespace mordane::e2e
