// tests/e2e_log_test.cc: the log of the running proxy as a person reads it:
// whole lines while many connections are served at once, the line that says
// where the proxy listens, and the local time before every line with log-time.
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace mordane::e2e {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Escapes what std::regex would read as an operator.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

class Log : public ProxyTest {};

TEST_F(Log, LinesStayWholeWhileTwentyConnectionsAreServedAtOnce) {
  // Every child writes its GPC and connect lines while the listener writes its
  // accept lines; each must reach the log as one piece.
  ASSERT_TRUE(start_proxy({"debug 3"}));
  origin_server origin({.pieces = {ok_response("a"), ok_response("b")}, .pause_ms = 5});
  const std::string refused = "127.0.0.1:" + std::to_string(free_port());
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
  const std::string l = literal(label() + ": ");
  const std::string authority = literal(origin.authority());
  const std::string bad = literal(refused);
  const std::regex accept_line(l + "accept connection \\.\\.\\. OK");
  const std::regex request_line(l + "GPC\t(" + authority + "/p[0-9]+|" + bad + "/r)");
  const std::regex connect_line(l + "connect to: " + authority + " \\.\\.\\. OK");
  const std::regex failed_line(l + "connect to: " + bad + " \\.\\.\\. " + l + "connect to: " + bad +
                               " failed: Connection refused");
  const std::regex start_line(l + "(bind \\(127\\.0\\.0\\.1, [0-9]+\\)|listening on 127\\.0\\.0\\.1:[0-9]+)");
  // The last line of the last browser may still be on its way.
  const std::string tail = label() + ": connect to: ";
  int accepts = 0, requests = 0, connects = 0, failures = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    accepts = requests = connects = failures = 0;
    for (const std::string& line : lines_of(log())) {
      if (std::regex_match(line, accept_line)) ++accepts;
      else if (std::regex_match(line, request_line)) ++requests;
      else if (std::regex_match(line, connect_line)) ++connects;
      else if (std::regex_match(line, failed_line)) ++failures;
      else EXPECT_TRUE(std::regex_match(line, start_line)) << "a broken line: " << line;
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
    fetch_raw(port, "GET http://127.0.0.1:" + std::to_string(free_port()) + "/ HTTP/1.0\r\n\r\n");
    const bool to_file = directives.back() != "single-threaded";
    const auto text = [&] { return to_file ? read_file(logfile) : log(); };
    const std::string last = "failed: Connection refused\n";
    for (int i = 0; i < 200 && text().find(last) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::time_t after = std::time(nullptr);
    const std::regex stamped("([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\\.[0-9]{3} " +
                             literal(label() + ": ") + ".*");
    const std::vector<std::string> lines = lines_of(text());
    ASSERT_GE(lines.size(), 5u) << text();
    for (const std::string& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
      bool in_time = false;
      for (std::time_t t = before; t <= after && !in_time; ++t) in_time = m[1] == local_second(t);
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
