// tests/e2e_log_test.cc: the log of the running proxy as a person reads it:
// whole lines while many connections are served at once, the line that says
// where the proxy listens, and the local time before every line with log-time.
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {


bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// True when text is start followed by one or more digits.
bool is_numbered(std::string_view text, std::string_view start) {
  if (!starts_with(text, start) || text.size() == start.size()) return false;
  return text.substr(start.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

using support::lines_of;
using support::starts_with_stamp;

class Log : public ProxyTest {};

TEST_F(Log, LinesStayWholeWhileTwentyConnectionsAreServedAtOnce) {
  // Every child writes its GPC and connect lines while the listener writes its
  // accept lines; each must reach the log as one piece.
  ASSERT_TRUE(start_proxy({"debug 3"}));
  origin_server origin({.pieces = {ok_response("a"), ok_response("b")}, .pause_ms = 5});
  const refused_port nobody;
  const std::string refused = nobody.authority();
  constexpr int rounds = 3;
  constexpr int browsers = 20;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < browsers; ++i)
      threads.emplace_back([&, i] {
        // Every fifth browser asks for a server that refuses: a failure line.
        const std::string url =
            i % 5 == 4 ? "http://" + refused + "/r" : origin.url("/p" + std::to_string(i));
        fetch_raw(port, "GET " + url + " HTTP/1.0\r\n\r\n");
      });
    for (std::thread& t : threads) t.join();
  }
  const int failing = rounds * browsers / 5;
  const int total = rounds * browsers;
  const std::string l = label() + ": ";
  const std::string accept_line = l + "accept connection ... OK";
  const std::string connect_line = l + "connect to: " + origin.authority() + " ... OK";
  const std::string failed_line = l + "connect to: " + refused + " ... failed: Connection refused";
  const auto is_request_line = [&](const std::string& line) {
    return line == l + "GPC\t" + refused + "/r" ||
           is_numbered(line, l + "GPC\t" + origin.authority() + "/p");
  };
  const auto is_start_line = [&](const std::string& line) {
    return line == l + "bind (127.0.0.1, " + std::to_string(port) + ")" ||
           line == l + "listening on 127.0.0.1:" + std::to_string(port);
  };
  // The last lines of the last browsers may still be on their way.
  int accepts = 0, requests = 0, connects = 0, failures = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    accepts = requests = connects = failures = 0;
    for (const std::string& line : lines_of(log())) {
      if (line == accept_line) ++accepts;
      else if (is_request_line(line)) ++requests;
      else if (line == connect_line) ++connects;
      else if (line == failed_line) ++failures;
      else EXPECT_TRUE(is_start_line(line)) << "a broken line: " << line;
    }
    if (connects + failures == total) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(accepts, total);
  EXPECT_EQ(requests, total);
  EXPECT_EQ(connects, total - failing);
  EXPECT_EQ(failures, failing);
  EXPECT_EQ(log().back(), '\n');
}

TEST_F(Log, ListeningLineAtEveryDebugLevel) {
  struct listen_case {
    const char* what;
    std::vector<std::string> directives;
    std::string host;  // as start_proxy writes it before the port
    std::string shown;
  };
  const listen_case cases[] = {
      {"debug 0", {}, "127.0.0.1", "127.0.0.1"},
      {"debug 1", {"debug 1"}, "127.0.0.1", "127.0.0.1"},
      {"every interface", {}, "", "0.0.0.0"},
  };
  for (const listen_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(start_proxy(c.directives, mordane_bin, c.host));
    const std::string line = label() + ": listening on " + c.shown + ":" + std::to_string(port) + "\n";
    EXPECT_TRUE(wait_for_log(line)) << log();
    EXPECT_EQ(log(), line);
  }
}

// The local time now, as the log writes it up to the second.
std::string local_second(std::time_t when) {
  struct tm local = {};
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST_F(Log, LogTimeStartsEveryLineWithTheLocalTime) {
  const std::time_t before = std::time(nullptr);
  // To a logfile and on standard output alike.
  const std::string logfile = dir.file("proxy.log");
  const std::vector<std::string> configs[] = {
      {"log-time", "debug 3", "single-threaded"},
      {"log-time", "debug 2", "logfile " + logfile},
  };
  for (const std::vector<std::string>& directives : configs) {
    SCOPED_TRACE(directives.back());
    ASSERT_TRUE(start_proxy(directives));
    origin_server origin({.pieces = {ok_response("timed")}});
    fetch_raw(port, "GET " + origin.url("/t") + " HTTP/1.0\r\n\r\n");
    const refused_port nobody;
    fetch_raw(port, "GET http://" + nobody.authority() + "/ HTTP/1.0\r\n\r\n");
    const bool to_file = directives.back() != "single-threaded";
    const auto text = [&] { return to_file ? read_file(logfile) : log(); };
    const std::string last = "failed: Connection refused\n";
    for (int i = 0; i < 200 && text().find(last) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::time_t after = std::time(nullptr);
    const std::vector<std::string> lines = lines_of(text());
    ASSERT_GE(lines.size(), 5u) << text();
    for (const std::string& line : lines) {
      ASSERT_TRUE(starts_with_stamp(line)) << line;
      EXPECT_TRUE(starts_with(std::string_view(line).substr(24), label() + ": ")) << line;
      bool in_time = false;
      for (std::time_t t = before; t <= after && !in_time; ++t)
        in_time = line.substr(0, 19) == local_second(t);
      EXPECT_TRUE(in_time) << line;
    }
    EXPECT_NE(text().find(" " + label() + ": listening on 127.0.0.1:"), std::string::npos);
    EXPECT_NE(text().find(" " + label() + ": accept connection ... OK\n"), std::string::npos);
    if (to_file) {
      EXPECT_EQ(log(), "");
    }
  }
}

}  // namespace
}  // namespace mordane::e2e
