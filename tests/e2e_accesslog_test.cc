// tests/e2e_accesslog_test.cc: the access log of the running proxy: the line
// of each kind of answer (what the browser got, counted in bytes, and the rule
// that decided), whole lines while many browsers are served at once, the file
// opened again by name on SIGHUP and SIGUSR1, and the recent page.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

using support::lines_of;

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  // Splitting at whitespace means runs of blanks yield no empty fields, so a value that is absent
  // has to be written as something, such as "-", to keep its place.
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// The fields of a line, by the names the manual gives them.
struct access_line {
  // The order must match the initialiser in read_line: all members are strings, so a swap would
  // compile and only mix up the values.
  std::string browser, method, url, answer, status, bytes, seconds, rule;
};
std::optional<access_line> read_line(const std::string& line) {
  const std::vector<std::string> f = fields_of(line);
  // Exactly ten fields make a line. A line cut short, or two run together, gives another count and
  // so no value, which the tests rely on to notice damaged lines.
  if (f.size() != 10) return std::nullopt;
  // The first two fields count towards the ten but are not kept.
  return access_line{f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]};
}

class AccessLog : public ProxyTest {
 protected:
  std::string access_log() const { return dir.file("access.log"); }
  // The lines of the access log once it holds count of them (bounded wait:
  // a line is written when its request has ended).
  std::vector<std::string> wait_lines(std::size_t count, const std::string& path = "") const {
    const std::string file = path.empty() ? access_log() : path;
    std::vector<std::string> lines;
    // At most 1000 waits of 10 ms, about ten seconds. When time runs out the lines found so far
    // are returned, so callers check the size themselves; they test for equality, since more than
    // count lines may come back too.
    for (int i = 0; i < 1000; ++i) {
      lines = lines_of(read_file(file));
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }
};

// What each kind of answer writes, in both programs: the answer, the status
// sent, the bytes the browser got (counted here), the rule.
TEST_F(AccessLog, EachKindOfAnswerHasItsLine) {
  if (!loopback_only_network()) {
    GTEST_SKIP() << "a name lookup could leave this machine; run inside tests/in-netns";
  }
  origin_server origin({.pieces = {ok_response("hello")}});
  const refused_port nobody;
  const std::string refused = nobody.authority();
  const std::string blockfile = dir.file("blockfile"), trustfile = dir.file("trustfile"),
                    aclfile = dir.file("aclfile");
  ASSERT_TRUE(write_file(blockfile, "ads.example.com\n"));
  ASSERT_TRUE(write_file(trustfile, "~ads.example.com\n~127.0.0.1\n~nohost.invalid\n~127.0.0.2\n"));
  ASSERT_TRUE(write_file(aclfile, "permit 127.0.0.1\ndeny 127.0.0.1 127.0.0.2\n"));

  struct example {
    const char* what;
    std::string request;
    const char* answer;
    const char* status;
    std::string rule;
    const char* gif_answer = nullptr;  // where mordane-gif answers otherwise
  };
  const std::string get = "GET ", end = " HTTP/1.0\r\n\r\n";
  // The order is part of the test: the checks after the loop take the first entry, the sixth (the
  // line that is no request) and the last (the tunnel) by position.
  const example cases[] = {
      {"passed", get + origin.url("/p") + end, "passed", "200", trustfile + ":2"},
      {"blocked", get + "http://ads.example.com/x" + end, "blocked", "202", blockfile + ":1"},
      {"a blocked picture", get + "http://ads.example.com/x.gif" + end, "blocked", "202",
       blockfile + ":1", "image"},
      {"untrusted", get + "http://else.example.com/" + end, "untrusted", "202", "default"},
      {"a built-in page", get + "http://mordane.invalid/show-proxy-args" + end, "page", "200",
       "-"},
      {"a request line that is not one", "NONSENSE\r\n\r\n", "invalid", "400", "-"},
      {"a host that does not resolve", get + "http://nohost.invalid/" + end, "no-domain", "404",
       "default"},
      {"a refused connect", get + "http://" + refused + "/" + end, "connect-failed", "503",
       "default"},
      {"refused by the access list", get + "http://127.0.0.2/" + end, "acl-refused", "503",
       aclfile + ":2"},
      {"a tunnel", "CONNECT " + origin.authority() + end + "GET / HTTP/1.0\r\n\r\n", "passed",
       "200", trustfile + ":2"},
  };
  for (const std::string& program : {mordane_bin, mordane_gif_bin}) {
    SCOPED_TRACE(program);
    // Both programs log to the same name, and count starts again at 0 for each, so the first one's
    // lines must not be there.
    std::remove(access_log().c_str());
    ASSERT_TRUE(start_proxy({"accesslog " + access_log(), "blockfile " + blockfile,
                             "trustfile " + trustfile, "aclfile " + aclfile},
                            program));
    std::size_t count = 0;
    for (const example& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string got = fetch_raw(port, c.request);
      // Requests go one at a time, and each waits for its own line, so lines.back() belongs to the
      // request just made.
      const std::vector<std::string> lines = wait_lines(++count);
      ASSERT_EQ(lines.size(), count) << read_file(access_log());
      const std::optional<access_line> line = read_line(lines.back());
      ASSERT_TRUE(line.has_value()) << lines.back();
      // Only the blocked picture has a gif_answer; for it mordane-gif logs "image" and status 200
      // where the other program logs "blocked" and 202.
      const bool gif = program == mordane_gif_bin && c.gif_answer != nullptr;
      EXPECT_EQ(line->browser, "127.0.0.1");
      EXPECT_EQ(line->answer, gif ? c.gif_answer : c.answer) << lines.back();
      EXPECT_EQ(line->status, gif ? "200" : c.status) << lines.back();
      // got holds everything the browser received, status line and headers included, and the
      // logged count must cover the same.
      EXPECT_EQ(line->bytes, std::to_string(got.size())) << lines.back();
      EXPECT_EQ(line->rule, c.rule) << lines.back();
      // The time taken differs from run to run, so only its form, with a decimal point, is
      // checked.
      EXPECT_NE(line->seconds.find('.'), std::string::npos) << lines.back();
    }
    const std::vector<std::string> lines = wait_lines(count);
    ASSERT_EQ(lines.size(), count);
    EXPECT_EQ(read_line(lines[0])->url, origin.url("/p"));
    // With no request to parse, method and URL are written as "-", which keeps the line at ten
    // fields.
    EXPECT_EQ(read_line(lines[5])->method, "-");
    EXPECT_EQ(read_line(lines[5])->url, "-");
    EXPECT_EQ(read_line(lines.back())->method, "CONNECT");
    // A tunnel has no URL, so the log shows the host and port that CONNECT named.
    EXPECT_EQ(read_line(lines.back())->url, origin.authority());
    stop_proxy();
  }
}

TEST_F(AccessLog, EachRequestOfAPersistentConnectionHasItsOwnLine) {
  ASSERT_TRUE(start_proxy({"accesslog " + access_log()}));
  origin_server origin({.pieces = {ok_response("one")}});
  const std::string host = "Host: " + origin.authority() + "\r\n";
  // Both requests are sent together on one connection. HTTP/1.1 keeps it open after the first, and
  // "Connection: close" on the second ends it, so got holds the two answers one after the other.
  const std::string got =
      fetch_raw(port, "GET " + origin.url("/first") + " HTTP/1.1\r\n" + host + "\r\n" + "GET " +
                          origin.url("/second") + " HTTP/1.1\r\n" + host +
                          "Connection: close\r\n\r\n");
  const std::vector<std::string> lines = wait_lines(2);
  ASSERT_EQ(lines.size(), 2u) << got;
  const std::optional<access_line> first = read_line(lines[0]), second = read_line(lines[1]);
  // Checked before use, since both are dereferenced below.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->url, origin.url("/first"));
  EXPECT_EQ(second->url, origin.url("/second"));
  EXPECT_EQ(first->status, "200");
  EXPECT_EQ(second->status, "200");
  // The bytes of both answers, each counted in its own line.
  EXPECT_EQ(std::stoul(first->bytes) + std::stoul(second->bytes), got.size());
}

TEST_F(AccessLog, LinesStayWholeWhileManyBrowsersAreServedAtOnce) {
  ASSERT_TRUE(start_proxy({"accesslog " + access_log()}));
  origin_server origin({.pieces = {ok_response(std::string(3000, 'x'))}});
  constexpr int browsers = 30;
  constexpr int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < browsers; ++i)
      threads.emplace_back([&, i] {
        // A long URL makes each line long, so that a split line would show.
        fetch_raw(port, "GET " + origin.url("/" + std::to_string(i) + std::string(2000, 'a')) +
                            " HTTP/1.0\r\n\r\n");
      });
    // Each round ends before the next begins: up to 30 browsers at once, and 90 lines in all.
    for (std::thread& t : threads) t.join();
  }
  const std::vector<std::string> lines = wait_lines(browsers * rounds);
  // Not fatal, so that the lines which did arrive are still examined when the count is wrong.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(browsers * rounds));
  for (const std::string& text : lines) {
    // Lines written into each other would show here as a wrong number of fields, or below as a URL
    // without its whole tail of 2000 letters.
    const std::optional<access_line> line = read_line(text);
    ASSERT_TRUE(line.has_value()) << text;
    EXPECT_EQ(line->answer, "passed");
    EXPECT_EQ(line->status, "200");
    EXPECT_TRUE(line->url.ends_with(std::string(2000, 'a'))) << text;
  }
}

TEST_F(AccessLog, HangupOpensTheFileAgainByName) {
  // Each signal gets a proxy of its own, so the second is not tested on a log the first has
  // already reopened.
  for (const int sig : {SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(strsignal(sig));
    std::remove(access_log().c_str());
    ASSERT_TRUE(start_proxy({"accesslog " + access_log()}));
    origin_server origin({.pieces = {ok_response("ok")}});
    fetch_raw(port, "GET " + origin.url("/before") + " HTTP/1.0\r\n\r\n");
    // The line for /before must be written before the rename, so that it is known to belong to the
    // old file.
    ASSERT_EQ(wait_lines(1).size(), 1u);
    // An open descriptor follows the file and not its name, so until the proxy opens the log again
    // it goes on writing to the renamed file. In the second round the rename replaces the ".1" of
    // the first.
    ASSERT_EQ(std::rename(access_log().c_str(), (access_log() + ".1").c_str()), 0);
    ASSERT_EQ(kill(proxy.pid(), sig), 0);
    struct stat status;
    // The rename left no file under this name, so its appearing shows that the signal was acted
    // on. Waiting for that, for up to about five seconds, keeps /after from being sent too early
    // and logged in the old file.
    for (int i = 0; i < 500 && stat(access_log().c_str(), &status) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stat(access_log().c_str(), &status), 0) << "the accesslog was not opened again";
    fetch_raw(port, "GET " + origin.url("/after") + " HTTP/1.0\r\n\r\n");
    const std::vector<std::string> fresh = wait_lines(1);
    ASSERT_EQ(fresh.size(), 1u);
    // The blank after the path is the end of the URL field, so a longer path would not match.
    EXPECT_NE(fresh[0].find("/after "), std::string::npos) << fresh[0];
    const std::string old = read_file(access_log() + ".1");
    EXPECT_NE(old.find("/before "), std::string::npos) << old;
    EXPECT_EQ(old.find("/after"), std::string::npos) << old;
    stop_proxy();
  }
}

TEST_F(AccessLog, TheRecentPageEscapesAndLinksOnTheProxysHostOnly) {
  ASSERT_TRUE(start_proxy({"accesslog " + access_log()}));
  origin_server origin({.pieces = {ok_response("ok")}});
  // The URL carries characters that mean something in HTML; written raw into the page, they would
  // become markup.
  const std::string marked = origin.url("/<b>x</b>&y");
  fetch_raw(port, "GET " + marked + " HTTP/1.0\r\n\r\n");
  // The request must have its line before the page is asked for, or the page could lack it.
  ASSERT_EQ(wait_lines(1).size(), 1u);
  const std::string page =
      fetch_raw(port, "GET http://mordane.invalid/recent HTTP/1.0\r\n\r\n");
  // rfind from position 0 tests for a prefix. The proxy's own page ends its status line with a
  // bare newline, while the origin's answer below has "\r\n", which tells the two apart.
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\n", 0), 0u) << page;
  const std::string escaped = html_escaped(marked);
  // The URL appears twice, in the link's target and as its text, and must be escaped in both.
  EXPECT_NE(page.find("<a href=\"http://mordane.invalid/explain?" + escaped + "\">" + escaped +
                      "</a>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<b>x"), std::string::npos) << page;

  // On another host the same path is an ordinary request, for its server.
  const std::string elsewhere = fetch_raw(port, "GET " + origin.url("/recent") + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(elsewhere.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << elsewhere;
  EXPECT_TRUE(elsewhere.ends_with("\r\n\r\nok")) << elsewhere;
  // The origin has served two requests, the marked URL and /recent on its own host; the proxy's
  // recent page is not one of them.
  ASSERT_TRUE(origin.wait_served(2));
  // Requests count from 0, so this is the second. It arrives with the path alone, without the
  // scheme and host the browser sent.
  EXPECT_EQ(origin.request(1).rfind("GET /recent ", 0), 0u) << origin.request(1);
}

}  // namespace
}  // namespace mordane::e2e
