// filters/accesslog_test.cc: the access log's line (fields that always split
// into ten, the rule that decided for each kind of answer), the reading of a
// file's last lines, and the recent page built from them.
#include "filters/accesslog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filters/acl.h"
#include "http/parsers.h"
#include "rules/loaders.h"
#include "tests/support/support.h"

namespace mordane {
namespace {

// The parser's result is not looked at here, so a line it takes differently shows up only in the
// fields a test compares.
request_info parsed(const std::string& line) {
  request_info req;
  parse_request_line(line, req);
  return req;
}

using support::starts_with_stamp;

// Everything after DATE and TIME.
std::string after_time(const std::string& line) {
  const std::size_t second_blank = line.find(' ', line.find(' ') + 1);
  return line.substr(second_blank + 1);
}

// Without rule files, so that RULE is "default" or "-".
TEST(AccessLine, FieldsAreWordsOfTheirOwn) {
  struct example {
    const char* what;
    const char* request_line;  // nullptr: none parsed
    access_answer answer;
    int status;
    std::uint64_t bytes;
    double seconds;
    const char* expected;  // after DATE and TIME
  };
  // Traced through access_line: 0.0124 seconds print as 0.012, a status of 0 becomes "-", while 0
  // bytes stay "0". With no rule versions on the connection, passed and connect-failed give
  // "default"; page and invalid are answers no rule decides and give "-".
  const example cases[] = {
      {"a passed GET", "GET http://example.com/a?b=c HTTP/1.1", access_answer::passed, 200, 5120,
       0.0124, "127.0.0.1 GET http://example.com/a?b=c passed 200 5120 0.012 default\n"},
      {"a tunnel names host and port", "CONNECT example.com:443 HTTP/1.1", access_answer::passed,
       200, 77, 1.5, "127.0.0.1 CONNECT example.com:443 passed 200 77 1.500 default\n"},
      {"no request line", nullptr, access_answer::invalid, 400, 51, 0,
       "127.0.0.1 - - invalid 400 51 0.000 -\n"},
      {"no status sent", "GET http://h.example/ HTTP/1.0", access_answer::connect_failed, 0, 0,
       0.25, "127.0.0.1 GET http://h.example/ connect-failed - 0 0.250 default\n"},
      {"a control byte and DEL in the URL", "GET http://h.example/a\x01\x7f HTTP/1.0",
       access_answer::page, 200, 1, 0, "127.0.0.1 GET http://h.example/a%01%7F page 200 1 0.000 -\n"},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.what);
    conn_state conn;
    conn.client_addr_text = "127.0.0.1";
    // This replaces conn.access whole, so it has to run before the answer, status and bytes are
    // set.
    begin_access_record(conn);
    // Without a request line full_line stays unset, which is what turns METHOD, URL and RULE into
    // "-".
    if (c.request_line) conn.request = parsed(c.request_line);
    conn.access.answer = c.answer;
    conn.access.status = c.status;
    conn.access.bytes = c.bytes;
    // The seconds are handed in rather than measured, so the clock affects only DATE and TIME, and
    // the rest can be compared exactly.
    const std::string line = access_line(conn, c.seconds);
    EXPECT_TRUE(starts_with_stamp(line)) << line;
    EXPECT_EQ(after_time(line), c.expected);
  }
}

TEST(AccessLine, EveryAnswerHasAWord) {
  const std::pair<access_answer, const char*> words[] = {
      {access_answer::passed, "passed"},       {access_answer::blocked, "blocked"},
      {access_answer::untrusted, "untrusted"}, {access_answer::image, "image"},
      {access_answer::page, "page"},           {access_answer::invalid, "invalid"},
      {access_answer::no_domain, "no-domain"}, {access_answer::connect_failed, "connect-failed"},
      {access_answer::acl_refused, "acl-refused"},
  };
  for (const auto& [answer, word] : words) EXPECT_STREQ(answer_word(answer), word);
}

// The rule field for each kind of answer over small rule files, loaded as
// start-up loads them.
class DecidedBy : public testing::Test {
 protected:
  // The settings and the loaders' remembered versions belong to the process, not to the fixture.
  // Both are cleared before and after each test, so that no test sees another's rule files.
  void SetUp() override {
    settings = proxy_settings{};
    reset_loaders();
  }
  void TearDown() override {
    settings = proxy_settings{};
    reset_loaders();
  }
  // The returned path serves twice: as the configured file name and as the FILE part of the
  // expected rule. The check is an EXPECT because a fatal ASSERT cannot be used in a function that
  // returns a value.
  std::string fixture(const std::string& name, const std::string& text) {
    const std::string path = folder_.file(name);
    EXPECT_TRUE(support::write_file(path, text));
    return path;
  }
  // Puts the rule versions on conn_, where decided_by looks for them, so the file names must be in
  // settings before the call. A failed ASSERT leaves only this function; the calling test goes on.
  void load() {
    ASSERT_EQ(blockfile_loader(&conn_), 0);
    ASSERT_EQ(trustfile_loader(&conn_), 0);
    ASSERT_EQ(forwardfile_loader(&conn_), 0);
  }
  // The request is parsed afresh and conn_.request is left alone; conn_ supplies the rule versions
  // and the referrer.
  std::string decided(access_answer answer, const std::string& url) {
    return decided_by(answer, parsed("GET " + url + " HTTP/1.0"), conn_);
  }
  support::temp_dir folder_;
  conn_state conn_;
};

TEST_F(DecidedBy, TheLineOfEachAnswer) {
  const std::string block =
      fixture("blockfile", "# ads\nads.example.com\n~ads.example.com/public/\n");
  const std::string forward = fixture("forwardfile", ". . direct .\nfar.example . socks4 .\n");
  settings.blockfile_name = block;
  settings.forwardfile_name = forward;
  load();
  struct example {
    access_answer answer;
    const char* url;
    std::string rule;
  };
  const example cases[] = {
      {access_answer::blocked, "http://ads.example.com/x", block + ":2"},
      {access_answer::image, "http://ads.example.com/x.gif", block + ":2"},
      {access_answer::passed, "http://ads.example.com/public/a", block + ":3"},
      {access_answer::passed, "http://www.example.org/", "default"},
      {access_answer::no_domain, "http://far.example/", forward + ":2"},
      {access_answer::connect_failed, "http://www.example.org/", forward + ":1"},
      {access_answer::page, "http://mordane.invalid/", "-"},
      {access_answer::invalid, "http://www.example.org/", "-"},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(decided(c.answer, c.url), c.rule);
  }
}

TEST_F(DecidedBy, TheTrustfileDecidesWhatPasses) {
  const std::string block = fixture("blockfile", "~www.example.org\n");
  const std::string trust = fixture("trustfile", "~www.example.org\n+ref.example\n");
  settings.blockfile_name = block;
  settings.trustfile_name = trust;
  load();
  EXPECT_EQ(decided(access_answer::passed, "http://www.example.org/"), trust + ":1");
  EXPECT_EQ(decided(access_answer::untrusted, "http://other.example/"), "default");
  // No block rule matches this image, so decided_by falls through to the trust decision, where no
  // line matches either.
  EXPECT_EQ(decided(access_answer::image, "http://other.example/a.jpg"), "default");
  conn_.referrer_line = "Referer: http://ref.example/";
  EXPECT_EQ(decided(access_answer::passed, "http://other.example/"), trust + ":2");
}

// An unescaped blank in the path would split RULE in two, giving eleven fields, and recent_row
// would then show the line whole instead of in columns.
TEST_F(DecidedBy, ABlankInAFileNameStaysInItsField) {
  const std::string block = fixture("block file", "ads.example\n");
  settings.blockfile_name = block;
  load();
  // access_line reads the connection's own request, so it is set here instead of going through
  // decided().
  conn_.request = parsed("GET http://ads.example/ HTTP/1.0");
  conn_.access.answer = access_answer::blocked;
  std::string escaped = block;
  escaped.replace(escaped.find(' '), 1, "%20");
  EXPECT_TRUE(access_line(conn_, 0).ends_with(" " + escaped + ":1\n")) << access_line(conn_, 0);
}

TEST_F(DecidedBy, TheAccessListLineThatRefused) {
  // The name only labels the result; the lines are added in memory and no file is opened.
  settings.aclfile_name = "rules/aclfile";
  auto version = std::make_shared<rule_file>();
  for (const char* line : {"permit 127.0.0.1\n", "deny 127.0.0.1 127.0.0.2\n"})
    ASSERT_EQ(add_acl_line(*version, line), line_outcome::added);
  conn_.acl_rules = version;
  conn_.client_addr_text = "127.0.0.1";
  conn_.client_addr = ipv4_address(INADDR_LOOPBACK);
  // Called for its side effect as much as its answer: acl_denies records the refusing line for the
  // process, and decided_by reads it back. Each call must therefore come just before the decided()
  // check that relies on it.
  const auto refused = [&](const char* dotted) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    inet_pton(AF_INET, dotted, &to.sin_addr);
    return !acl_permits_connect(conn_, reinterpret_cast<const sockaddr&>(to));
  };
  // Entries are tried from the last back, so the deny line matches first and its number, 2, is
  // recorded.
  ASSERT_TRUE(refused("127.0.0.2"));
  EXPECT_EQ(decided(access_answer::acl_refused, "http://127.0.0.2/"), "rules/aclfile:2");
  // Refused by no line at all: what no line permits.
  conn_.client_addr = ipv4_address(0x0a000001);
  ASSERT_TRUE(refused("127.0.0.1"));
  EXPECT_EQ(decided(access_answer::acl_refused, "http://127.0.0.1/"), "default");
}

// A file with the given text, open for reading.
class Tail : public testing::Test {
 protected:
  // fd_ keeps only the newest descriptor for TearDown to close; a test that opens a second file
  // closes the first itself.
  int open_with(const std::string& text) {
    const std::string path = folder_.file("log");
    EXPECT_TRUE(support::write_file(path, text));
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    return fd_;
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  support::temp_dir folder_;
  int fd_ = -1;
};

// The whole text fits in one 64 KiB piece, so all 250 lines are split and the first 150 are then
// erased.
TEST_F(Tail, TheLastLinesInTheirOrder) {
  std::string text;
  for (int i = 1; i <= 250; ++i) text += "line " + std::to_string(i) + "\n";
  const std::vector<std::string> lines = last_lines(open_with(text), 100, 1 << 20);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "line 151");
  EXPECT_EQ(lines.back(), "line 250");
}

TEST_F(Tail, ShortFilesAndCutLines) {
  EXPECT_TRUE(last_lines(open_with(""), 100, 1 << 20).empty());
  close(fd_);
  // The last line counts even without a line end.
  EXPECT_EQ(last_lines(open_with("a\nb"), 100, 1 << 20), (std::vector<std::string>{"a", "b"}));
  close(fd_);
  // Past max_bytes the line the read begins in is left out, not shown cut.
  const std::vector<std::string> lines = last_lines(open_with("first line\nab\ncd\n"), 100, 7);
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd"}));
}

class Recent : public testing::Test {
 protected:
  void SetUp() override { settings = proxy_settings{}; }
  void TearDown() override { settings = proxy_settings{}; }
  std::string page() {
    request_info req = parsed("GET http://mordane.invalid/recent HTTP/1.0");
    conn_state conn;
    return recent_page(req, conn).value_or("");
  }
  support::temp_dir folder_;
};

TEST_F(Recent, LinesEscapedAndLinkedToTheirExplanation) {
  const std::string path = folder_.file("access.log");
  settings.accesslog_name = path;
  // Three shapes of line: ten fields with markup in the URL, six words that fit no table row, and
  // a request whose URL is "-".
  ASSERT_TRUE(support::write_file(
      path,
      "2027-01-02 23:14:05.123 127.0.0.1 GET http://h.example/<script>&x passed 200 10 0.001 "
      "default\n"
      "a line of another shape <b>\n"
      "2027-01-02 23:14:06.000 127.0.0.1 - - invalid 400 51 0.000 -\n"));
  const std::string text = page();
  EXPECT_TRUE(text.starts_with("HTTP/1.0 200 OK\n")) << text;
  EXPECT_NE(text.find("<a href=\"http://mordane.invalid/explain?http://h.example/&lt;script&gt;"
                      "&amp;x\">http://h.example/&lt;script&gt;&amp;x</a>"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("<script>"), std::string::npos);
  EXPECT_EQ(text.find("<b>"), std::string::npos);
  EXPECT_NE(text.find("a line of another shape &lt;b&gt;"), std::string::npos);
  // A request without a URL has nothing to explain.
  EXPECT_EQ(text.find("explain?-"), std::string::npos);
  // Only a line split into its ten fields gets a cell of its own for the answer.
  EXPECT_NE(text.find("<td>invalid</td>"), std::string::npos);
}

TEST_F(Recent, WithoutAnAccessLogThePageSaysHowToStartOne) {
  EXPECT_NE(page().find("accesslog FILE"), std::string::npos);
  // Nothing writes this file in the test's folder, so opening it fails and the page carries the
  // system's error text.
  settings.accesslog_name = folder_.file("missing");
  EXPECT_NE(page().find("cannot be read: No such file or directory"), std::string::npos);
}

TEST(WriteAccessEntry, OneLineToTheStream) {
  support::temp_dir folder;
  const std::string path = folder.file("access.log");
  // The stream is global to the process, so the earlier one is put back at the end.
  FILE* saved = access_stream;
  access_stream = fopen(path.c_str(), "a");
  ASSERT_NE(access_stream, nullptr);
  // Unbuffered, so that a line reaches the file as it is written; setvbuf has to come before any
  // output on the stream.
  setvbuf(access_stream, nullptr, _IONBF, 0);
  conn_state conn;
  conn.client_addr_text = "10.0.0.1";
  begin_access_record(conn);
  write_access_line(conn);  // no answer: nothing to log
  conn.access.answer = access_answer::invalid;
  conn.access.status = 400;
  write_access_line(conn);
  fclose(access_stream);
  access_stream = saved;
  const std::string text = support::read_file(path);
  EXPECT_TRUE(starts_with_stamp(text)) << text;
  const std::string rest = after_time(text);
  // SECONDS is measured from the real clock, so the text is checked only up to BYTES and again
  // from RULE on.
  EXPECT_TRUE(rest.starts_with("10.0.0.1 - - invalid 400 0 ")) << text;
  EXPECT_TRUE(rest.ends_with(" -\n")) << text;
  // A single line end shows that the first call, made before an answer was set, wrote nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace mordane
