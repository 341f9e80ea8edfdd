// http/parsers_test.cc: the input buffer, the comparisons, request-line parsing
// and header rewriting.
#include "http/parsers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace mordane {
namespace {

// ---- input buffer ----------------------------------------------------------

// Everything iob_next_line gives until the end of the header, as text:
// lines as they are, need_more_data as "<more>", the end as "<end>".
std::vector<std::string> drain(conn_state& conn) {
  std::vector<std::string> out;
  for (;;) {
    std::string line;
    const line_result r = iob_next_line(conn, &line);
    // Running out of data ends the list with no marker, so a list whose last entry is not "<end>"
    // means the header is still open. Tests can append more bytes and drain again, as the split
    // tests do.
    if (r == line_result::need_more_data) return out;
    // The loop has to stop here: whatever follows the empty line is body, and another
    // iob_next_line call would take it apart as if it were more header lines.
    if (r == line_result::end_of_header) {
      out.push_back("<end>");
      return out;
    }
    out.push_back(line);
  }
}

// Passes the length along with the pointer, so a NUL inside the view reaches the buffer like any
// other byte. The NUL tests rely on that.
void append(conn_state& conn, std::string_view bytes) {
  iob_append(conn, bytes.data(), static_cast<int>(bytes.size()));
}

// Reads whatever one socketpair end holds (the writer has written already).
std::string read_all(int fd) {
  std::string got;
  char buffer[512];
  for (;;) {
    // MSG_DONTWAIT makes recv fail at once when the socket is empty, where a plain recv would
    // block because the peer end is still open. That failure gives n < 0, which ends the loop just
    // as a closed peer (n == 0) would.
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// The settings are one global object shared by all the tests in the program. Each buffer test
// starts from default values, so nothing that an earlier test set can leak in.
class IobTest : public ::testing::Test {
 protected:
  void SetUp() override { settings = proxy_settings{}; }
};

TEST_F(IobTest, EmptyBufferNeedsMoreData) {
  conn_state conn;
  std::string line = "stale";
  EXPECT_EQ(iob_next_line(conn, &line), line_result::need_more_data);
  EXPECT_EQ(iob_unread(conn), 0u);
}

TEST_F(IobTest, HeaderLinesThenBodyForFlush) {
  conn_state conn;
  append(conn, "GET /p HTTP/1.0\r\nAccept: */*\r\n\r\nbody");
  EXPECT_EQ(drain(conn), (std::vector<std::string>{"GET /p HTTP/1.0", "Accept: */*", "<end>"}));
  // The empty line itself has been consumed along with the header, so exactly the 4 bytes of
  // "body" remain. They are what iob_flush must pass on to the other side.
  EXPECT_EQ(iob_unread(conn), 4u);

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The result is the number of bytes written. One end of the pair plays the peer, so the bytes
  // that really went out can be read back from the other end.
  EXPECT_EQ(iob_flush(fds[0], conn), 4);
  EXPECT_EQ(read_all(fds[1]), "body");
  EXPECT_EQ(iob_unread(conn), 0u);
  // Nothing unread: nothing written.
  EXPECT_EQ(iob_flush(fds[0], conn), 0);
  EXPECT_EQ(read_all(fds[1]), "");
  close(fds[0]);
  close(fds[1]);
}

// Descriptor -1 makes the write fail, which shows as a negative result. The 9 bytes of "left over"
// are dropped all the same, so the second flush finds nothing to write and returns 0 in spite of
// the bad descriptor. A caller therefore cannot retry a failed flush.
TEST_F(IobTest, FailedFlushStillEmptiesTheBuffer) {
  conn_state conn;
  append(conn, "\r\nleft over");
  EXPECT_EQ(drain(conn), std::vector<std::string>{"<end>"});
  EXPECT_LT(iob_flush(-1, conn), 0);
  EXPECT_EQ(iob_unread(conn), 0u);
  EXPECT_EQ(iob_flush(-1, conn), 0);
}

TEST_F(IobTest, SameLinesWhereverTheBytesAreSplit) {
  // Mixed line ends, a CR inside a line, a continuation line, a body behind
  // the empty line.
  const std::string stream =
      "GET http://h/ HTTP/1.0\r\nA: 1\nB: 2\r\n  folded\r\nC: x\ry\r\n\r\nBODY\r\n";
  // The line "C: x\ry" comes out as "C: x" because the first CR ends the text and the rest up to
  // the LF is discarded. The folded line stays a line of its own with its leading blanks; joining
  // or dropping it is left to later steps.
  const std::vector<std::string> expected = {"GET http://h/ HTTP/1.0", "A: 1", "B: 2",
                                             "  folded", "C: x", "<end>"};
  // Tries each cut position, both ends included, so one of the two appends is empty at the
  // extremes. Cuts between a CR and its LF matter most: a CR at the end of the buffer must wait
  // for its LF and not be reported as a finished line.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    conn_state conn;
    append(conn, stream.substr(0, cut));
    std::vector<std::string> got = drain(conn);
    append(conn, stream.substr(cut));
    // When the first part already held the whole header, a second drain would return "BODY" as a
    // header line. It is skipped then, while the second append has still happened, so the unread
    // count below holds for each cut.
    if (got.empty() || got.back() != "<end>") {
      const std::vector<std::string> rest = drain(conn);
      got.insert(got.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(got, expected);
    // The six bytes are "BODY" with its CR and LF. Body bytes keep their line end, since nothing
    // has parsed them.
    EXPECT_EQ(iob_unread(conn), 6u);
  }
  // One byte at a time.
  conn_state conn;
  std::vector<std::string> got;
  for (const char ch : stream) {
    // Stops feeding once the header is closed; a body byte and its LF would otherwise be drained
    // as a header line.
    if (!got.empty() && got.back() == "<end>") break;
    // The view is built with an explicit length of 1 because a single char has no terminating NUL
    // behind it.
    append(conn, std::string_view(&ch, 1));
    const std::vector<std::string> more = drain(conn);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, expected);
}

// An incomplete line is left in the buffer and not handed out in pieces: all 9 bytes of "Host:
// exa" still count as unread after the call. The next append completes the line, and the caller
// gets it whole.
TEST_F(IobTest, LineWithoutLfWaitsAndNothingIsLost) {
  conn_state conn;
  append(conn, "Host: exa");
  std::string line;
  EXPECT_EQ(iob_next_line(conn, &line), line_result::need_more_data);
  EXPECT_EQ(iob_unread(conn), 9u);
  append(conn, "mple.test\r\n");
  EXPECT_EQ(iob_next_line(conn, &line), line_result::line);
  EXPECT_EQ(line, "Host: example.test");
}

TEST_F(IobTest, CrEndsTheLineAndACrAloneEndsTheHeader) {
  struct example { std::string bytes; std::vector<std::string> lines; };
  // The text of a line stops at its first CR, but the line is consumed through the LF. So
  // "ab\rcd\n" gives "ab" and loses "cd", and "\rxyz\n" has an empty text and counts as the end of
  // the header. In "a\r\r\n" the second CR is dropped with the rest of the line and does not make
  // an extra empty line.
  const example cases[] = {
      {"ab\rcd\n", {"ab"}},
      {"\r\n", {"<end>"}},
      {"\rxyz\n", {"<end>"}},
      {"\n", {"<end>"}},
      {"a\r\r\n", {"a"}},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.bytes);
    conn_state conn;
    append(conn, c.bytes);
    EXPECT_EQ(drain(conn), c.lines);
  }
}

TEST_F(IobTest, NulByteHidesTheRest) {
  conn_state conn;
  // The explicit length of 7 is needed, since a string built from the bare literal would stop at
  // the NUL. The search for the LF does stop there, so the line end behind the NUL is not found.
  append(conn, std::string("ab\0cd\r\n", 7));
  std::string line;
  EXPECT_EQ(iob_next_line(conn, &line), line_result::need_more_data);
  EXPECT_EQ(iob_unread(conn), 7u);
  // More data does not help: the NUL is still in front of the new LF, so the reader keeps asking
  // for bytes. A caller that wants to notice this state has iob_line_has_nul for it.
  append(conn, "more\r\n");
  EXPECT_EQ(iob_next_line(conn, &line), line_result::need_more_data);

  // A NUL behind a complete line hides only what follows it.
  conn_state after;
  append(after, std::string("ab\r\n\0cd\r\n", 9));
  EXPECT_EQ(drain(after), std::vector<std::string>{"ab"});
  // The five bytes are the NUL, "cd", CR and LF. They stay in the buffer, counted as unread,
  // although iob_next_line cannot get past them.
  EXPECT_EQ(iob_unread(after), 5u);
}

// iob_next_line answers need_more_data both for a line that is merely unfinished and for one
// blocked by a NUL. iob_line_has_nul separates the two by looking at the unread bytes up to the
// first LF, or at all of them when no LF has come yet.
TEST_F(IobTest, NulInTheNextLineIsToldApart) {
  struct nul_case {
    std::string bytes;
    bool has_nul;
  };
  const nul_case cases[] = {
      {"", false},
      {"Accept: */*", false},
      {std::string("Acc\0ept", 7), true},
      {std::string("Accept: a\0\r\n", 12), true},
      {std::string("\0", 1), true},
      // Behind the first line end it belongs to a later line (or a body).
      {std::string("Accept: */*\r\n\0", 14), false},
  };
  for (const nul_case& c : cases) {
    SCOPED_TRACE(c.bytes);
    conn_state conn;
    append(conn, c.bytes);
    EXPECT_EQ(iob_line_has_nul(conn), c.has_nul);
  }
  // Only the unread bytes count.
  conn_state conn;
  append(conn, std::string("a\r\nb\0\r\n", 7));
  std::string line;
  // Consuming "a" moves the start of the unread bytes to "b\0". Before this call the NUL belonged
  // to a later line and would not have been reported.
  ASSERT_EQ(iob_next_line(conn, &line), line_result::line);
  EXPECT_TRUE(iob_line_has_nul(conn));
}

// iob_append returns the total now unread, not the number of bytes just added. A length of zero or
// less adds nothing and still returns the current total, 4 here. Once the line is consumed the
// total restarts from 0, so "de" gives 2 and "f\n" then gives 4.
TEST_F(IobTest, AppendCountsOnlyUnreadBytes) {
  conn_state conn;
  EXPECT_EQ(iob_append(conn, "abc\n", 4), 4);
  EXPECT_EQ(iob_append(conn, "x", 0), 4);
  EXPECT_EQ(iob_append(conn, "x", -3), 4);
  std::string line;
  ASSERT_EQ(iob_next_line(conn, &line), line_result::line);
  EXPECT_EQ(iob_unread(conn), 0u);
  EXPECT_EQ(iob_append(conn, "de", 2), 2);
  EXPECT_EQ(iob_append(conn, "f\n", 2), 4);
  ASSERT_EQ(iob_next_line(conn, &line), line_result::line);
  EXPECT_EQ(line, "def");
}

// ---- comparisons ------------------------------------------------------------

TEST(Compare, FoldCaseTouchesOnlyAsciiCapitals) {
  EXPECT_EQ(fold_case('A'), 'a');
  EXPECT_EQ(fold_case('Z'), 'z');
  EXPECT_EQ(fold_case('a'), 'a');
  EXPECT_EQ(fold_case('@'), '@');
  EXPECT_EQ(fold_case('['), '[');
  EXPECT_EQ(fold_case(0xC9), 0xC9);
  EXPECT_EQ(fold_case(0), 0);
}

TEST(Compare, NocaseWholeTexts) {
  EXPECT_EQ(compare_nocase("connect", "CONNECT"), 0);
  EXPECT_EQ(compare_nocase("Get", "gEt"), 0);
  EXPECT_EQ(compare_nocase("", ""), 0);
  EXPECT_NE(compare_nocase("get", "gets"), 0);
  EXPECT_NE(compare_nocase("gets", "get"), 0);
  // The sign follows the folded letters: in raw ASCII "a" (97) sorts behind "B" (66), but folded
  // it is "a" against "b" and the result is negative.
  EXPECT_LT(compare_nocase("a", "B"), 0);
  EXPECT_GT(compare_nocase("b", "A"), 0);
  // These two bytes differ by 0x20, the same distance as between ASCII capitals and small letters.
  // Folding by that bit alone would wrongly make them equal.
  EXPECT_NE(compare_nocase("\xC9", "\xE9"), 0);
}

TEST(Compare, NocaseFirstNCharacters) {
  struct example { const char* a; const char* b; int n; bool equal; };
  // The end of a text counts as a difference unless both end at the same place. "Referer" against
  // "referer:" over 8 characters fails at the eighth, while "referer:" and "Referer:" match even
  // with a limit of 20, because both stop at 8. A limit of 0 compares nothing and so reports
  // equal.
  const example cases[] = {
      {"Referer: http://h/", "referer:", 8, true},
      {"Referer", "referer:", 8, false},
      {"referer:x", "referer:", 20, false},
      {"referer:", "Referer:", 20, true},
      {"abXd", "abYd", 2, true},
      {"abXd", "abYd", 3, false},
      {"anything", "else", 0, true},
      {"", "", 5, true},
      {"UA-CPU: x86", "ua-", 3, true},
      {"U", "ua-", 3, false},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(compare_nocase_n(c.a, c.b, c.n) == 0, c.equal);
  }
}

// ---- request line -----------------------------------------------------------

TEST(PortColon, LooksAfterTheBracketsOfAnIpv6Host) {
  // The expected value is an index into the text. "example.test" has 12 characters, so its colon
  // is at 12; "[2001:db8::1]" has 13, so the colons inside the brackets are passed over and 13 is
  // returned. In "[::1]x:80" the search simply goes on behind the bracket and finds 6; refusing
  // the stray "x" is left to parse_request_line.
  const std::pair<const char*, std::size_t> cases[] = {
      {"example.test:8080", 12}, {"example.test", std::string_view::npos},
      {"[::1]:8080", 5},         {"[::1]", std::string_view::npos},
      {"[2001:db8::1]:", 13},    {"[::1]x:80", 6},
      // An open bracket never closed is no IPv6 host: the first colon.
      {"[::1", 1},               {":80", 0},
  };
  for (const auto& [text, colon] : cases) EXPECT_EQ(port_colon(text), colon) << text;
}

TEST(ParseRequestLine, AcceptsProxyForms) {
  struct accepted {
    const char* line;
    const char* method;
    const char* authority;
    const char* host;
    int port;
    const char* path;
    const char* version;
    int is_tunnel;
  };
  // The port is 80 when none is given, also for https URLs and for CONNECT. A port text is read
  // like a C number: "80x" gives 80, "+81" gives 81, and "abc" gives 0. For "h::81" the host ends
  // at the first colon and the port is still 81. The authority keeps the text as written, so "h:"
  // retains its colon while the host is just "h".
  const accepted cases[] = {
      {"GET http://example.test/a?b=1 HTTP/1.0", "GET", "example.test", "example.test", 80,
       "/a?b=1", "HTTP/1.0", 0},
      {"get http://example.test/ HTTP/1.1", "get", "example.test", "example.test", 80, "/",
       "HTTP/1.1", 0},
      {"HeAd HTTP://Example.Test/X HTTP/1.0", "HeAd", "Example.Test", "Example.Test", 80, "/X",
       "HTTP/1.0", 0},
      {"POST http://example.test:8080/form HTTP/1.0", "POST", "example.test:8080",
       "example.test", 8080, "/form", "HTTP/1.0", 0},
      {"GET https://secure.test/x HTTP/1.0", "GET", "secure.test", "secure.test", 80, "/x",
       "HTTP/1.0", 0},
      {"CONNECT example.test:443 HTTP/1.0", "CONNECT", "example.test:443", "example.test", 443,
       "", "HTTP/1.0", 1},
      {"connect example.test HTTP/1.0", "connect", "example.test", "example.test", 80, "",
       "HTTP/1.0", 1},
      {"  GET   http://h/p   HTTP/1.0\r", "GET", "h", "h", 80, "/p", "HTTP/1.0", 0},
      {"GET http://h:/p HTTP/1.0", "GET", "h:", "h", 80, "/p", "HTTP/1.0", 0},
      {"GET http://h::81/p HTTP/1.0", "GET", "h::81", "h", 81, "/p", "HTTP/1.0", 0},
      {"GET http://h:abc/p HTTP/1.0", "GET", "h:abc", "h", 0, "/p", "HTTP/1.0", 0},
      {"GET http://h:80x/p HTTP/1.0", "GET", "h:80x", "h", 80, "/p", "HTTP/1.0", 0},
      {"GET http://h:0/p HTTP/1.0", "GET", "h:0", "h", 0, "/p", "HTTP/1.0", 0},
      {"GET http://h:65535/p HTTP/1.0", "GET", "h:65535", "h", 65535, "/p", "HTTP/1.0", 0},
      {"GET http://h:+81/p HTTP/1.0", "GET", "h:+81", "h", 81, "/p", "HTTP/1.0", 0},
      {"GET http://h/a/b%20c HTTP/1.0", "GET", "h", "h", 80, "/a/b%20c", "HTTP/1.0", 0},
      // An IPv6 host in its brackets, kept with them as written.
      {"GET http://[::1]:8080/ HTTP/1.1", "GET", "[::1]:8080", "[::1]", 8080, "/", "HTTP/1.1", 0},
      {"GET http://[2001:DB8::1]/a HTTP/1.0", "GET", "[2001:DB8::1]", "[2001:DB8::1]", 80, "/a",
       "HTTP/1.0", 0},
      {"GET http://[::ffff:127.0.0.1]:/ HTTP/1.0", "GET", "[::ffff:127.0.0.1]:",
       "[::ffff:127.0.0.1]", 80, "/", "HTTP/1.0", 0},
      {"CONNECT [::1]:443 HTTP/1.1", "CONNECT", "[::1]:443", "[::1]", 443, "", "HTTP/1.1", 1},
      {"CONNECT [fe80::1:2] HTTP/1.0", "CONNECT", "[fe80::1:2]", "[fe80::1:2]", 80, "",
       "HTTP/1.0", 1},
  };
  for (const accepted& c : cases) {
    SCOPED_TRACE(c.line);
    request_info req;
    parse_request_line(c.line, req);
    // full_line doubles as the sign that parsing succeeded. The check must be fatal, because the
    // lines below dereference optionals, which is undefined when they are empty.
    ASSERT_TRUE(req.full_line.has_value());
    // full_line is the input unchanged, with its leading blanks and trailing CR, while the single
    // parts are cut out of it without them. Code that needs a normalized request line cannot take
    // this field for one.
    EXPECT_EQ(*req.full_line, c.line);
    EXPECT_EQ(*req.method, c.method);
    EXPECT_EQ(*req.authority, c.authority);
    EXPECT_EQ(*req.host, c.host);
    EXPECT_EQ(req.port, c.port);
    EXPECT_EQ(*req.path, c.path);
    EXPECT_EQ(*req.version, c.version);
    EXPECT_EQ(req.is_tunnel, c.is_tunnel);
  }
}

// A refused line leaves none of the six texts set, so checking any of them tells a caller the
// outcome. The port and is_tunnel are not tested here because clearing leaves those numbers in
// place.
void expect_rejected(const request_info& req) {
  EXPECT_FALSE(req.full_line.has_value());
  EXPECT_FALSE(req.method.has_value());
  EXPECT_FALSE(req.host.has_value());
  EXPECT_FALSE(req.path.has_value());
  EXPECT_FALSE(req.version.has_value());
  EXPECT_FALSE(req.authority.has_value());
}

TEST(ParseRequestLine, RejectsEverythingElse) {
  // A line needs three parts separated by spaces; tabs do not separate. GET, HEAD, POST and
  // CONNECT are the methods seen to pass, and the URL needs a host and a path. Port 65616 is 65536
  // + 80, so it would turn into a plausible 80 if it were cut down to 16 bits before the range
  // check.
  const char* const cases[] = {
      "",
      "GET",
      "GET http://h/",
      "GET http://h/ HTTP/1.0 extra",
      "GET /p HTTP/1.0",
      "GET ftp://h/p HTTP/1.0",
      "GET http://h HTTP/1.0",
      "GET http:/h/ HTTP/1.0",
      "GET http:///p HTTP/1.0",
      "GET http://:/p HTTP/1.0",
      "PUT http://h/p HTTP/1.0",
      "OPTIONS http://h/p HTTP/1.0",
      "GETS http://h/p HTTP/1.0",
      "GET\thttp://h/p\tHTTP/1.0",
      "GET http://a:b:c/ HTTP/1.0",
      "CONNECT a:b:c HTTP/1.0",
      "CONNECT : HTTP/1.0",
      "CONNECT h:443",
      // Ports no TCP connection can have.
      "GET http://h:65536/ HTTP/1.0",
      "GET http://h:65616/ HTTP/1.0",
      "GET http://h:-1/ HTTP/1.0",
      "GET http://h:99999999999999999999/ HTTP/1.0",
      "CONNECT h:70000 HTTP/1.0",
      "CONNECT h:-443 HTTP/1.0",
      // Brackets hold an IPv6 address, and only a port follows them.
      "GET http://[::1/ HTTP/1.0",
      "GET http://[]/ HTTP/1.0",
      "GET http://[127.0.0.1]/ HTTP/1.0",
      "GET http://[example.test]/ HTTP/1.0",
      "GET http://[::1]x/ HTTP/1.0",
      "GET http://[::1]:8080:1/ HTTP/1.0",
      "GET http://[::1]:65536/ HTTP/1.0",
      "GET http://[fe80::1%25eth0]/ HTTP/1.0",
      "GET http://[v1.fe]/ HTTP/1.0",
      "CONNECT [::1]]:443 HTTP/1.0",
      "CONNECT [[::1]]:443 HTTP/1.0",
  };
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    request_info req;
    parse_request_line(line, req);
    expect_rejected(req);
  }
}

// The same object is parsed into twice. Without the clearing, a refused second line would leave
// the GET request of the first in place, and the caller would go on to serve it.
TEST(ParseRequestLine, RejectionClearsAnEarlierParse) {
  request_info req;
  parse_request_line("GET http://h/p HTTP/1.0", req);
  ASSERT_TRUE(req.full_line.has_value());
  parse_request_line("PUT http://h/p HTTP/1.0", req);
  expect_rejected(req);
}

TEST(ParseRequestLine, LineEndsAtNulOrLf) {
  request_info req;
  // The length of 33 covers 23 bytes of request line, the NUL and 9 bytes behind it, so the parser
  // really does receive the tail that it must ignore.
  parse_request_line(std::string("GET http://h/p HTTP/1.0\0junk here", 33), req);
  ASSERT_TRUE(req.full_line.has_value());
  EXPECT_EQ(*req.full_line, "GET http://h/p HTTP/1.0");
  EXPECT_EQ(*req.version, "HTTP/1.0");

  parse_request_line("GET http://h/p HTTP/1.0\nEvil: 1", req);
  ASSERT_TRUE(req.full_line.has_value());
  EXPECT_EQ(*req.full_line, "GET http://h/p HTTP/1.0");

  parse_request_line(std::string("GET http://h\0/p HTTP/1.0", 24), req);
  expect_rejected(req);
}

TEST(ParseRequestLine, SurvivesArbitraryBytes) {
  // Long lines and random byte strings: every result is either rejected
  // whole or complete, and a port is always a TCP port.
  std::vector<std::string> lines = {
      "GET http://" + std::string(100000, 'h') + "/ HTTP/1.0",
      "GET http://h:" + std::string(5000, '9') + "/ HTTP/1.0",
      "GET http://" + std::string(5000, ':') + "h/ HTTP/1.0",
      std::string(100000, ' '),
      std::string(5000, '\0'),
      "CONNECT " + std::string(20000, 'x') + ":1 HTTP/1.0",
      "GET http://h/" + std::string(100000, '/') + " HTTP/1.0",
  };
  const char* const pieces[] = {"GET ", "CONNECT ", "http://", "https://", ":", "/", " ",
                                "\t", "\r", "\n", "80", "-", "h", "\xff", "HTTP/1.0"};
  // A fixed seed keeps the run repeatable, and the standard fixes the output of mt19937 as well. A
  // failure therefore shows up again with the same lines.
  std::mt19937 rng(20261222);
  for (int i = 0; i < 3000; ++i) {
    std::string line;
    // Up to 11 pieces make a line, and 0 gives an empty one. Mostly these are fragments of real
    // request lines, since purely random bytes would rarely get past the first checks; about one
    // in five is a random byte to disturb them.
    const int count = static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) {
      if (rng() % 5 == 0)
        line += static_cast<char>(rng() % 256);
      else
        line += pieces[rng() % std::size(pieces)];
    }
    lines.push_back(line);
  }
  for (const std::string& line : lines) {
    request_info req;
    parse_request_line(line, req);
    // Half-filled results are the failure looked for: either full_line is missing and so are the
    // other five texts, or it is there and they all are.
    if (!req.full_line) {
      expect_rejected(req);
      continue;
    }
    EXPECT_TRUE(req.method && req.host && req.path && req.version && req.authority);
    EXPECT_GE(req.port, 0);
    EXPECT_LE(req.port, 65535);
  }
}

// Only the six texts are reset. The port 443 and is_tunnel 1 outlive the call, so code that reads
// them has to check one of the texts first to know whether they belong to a current request.
TEST(ClearRequestInfo, DropsTextsKeepsNumbers) {
  request_info req;
  parse_request_line("CONNECT h:443 HTTP/1.0", req);
  clear_request_info(req);
  expect_rejected(req);
  EXPECT_EQ(req.port, 443);
  EXPECT_EQ(req.is_tunnel, 1);
}

// ---- header fields -------------------------------------------------------------

TEST(HeaderFields, FieldLineHasATokenRightBeforeItsColon) {
  // Any character allowed in an HTTP token may stand in the name, and the first colon ends it, so
  // "a:b:c" is the field "a". The value may be empty.
  for (const std::string line : {"Accept: */*", "accept:", "X-a.b_c~!#$%&'*+^`|: 1", "a:b:c"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(is_field_line(line));
  }
  // The literal "Acc\x01" "ept: x" is split because a hex escape takes as many hex digits as
  // follow, and the "e" would become part of it. A blank or tab before the colon is refused as
  // well, since the name must touch its colon.
  for (const std::string line : {"", "Accept", ": x", "Accept : x", "Accept\t: x", " Accept: x",
                                 "Acc ept: x", "Acc\x01" "ept: x", "Acc\x7f: x", "Acc\xe9: x",
                                 "Acc(ept): x", "Acc/ept: x", "Acc\"ept: x"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(is_field_line(line));
  }
  EXPECT_FALSE(is_field_line(std::string("Acc\0ept: x", 11)));
}

TEST(HeaderFields, RequestFieldsSound) {
  struct fields_case {
    std::vector<std::string> lines;
    bool sound;
  };
  // Two rules come on top of the form of each line. A second Host is refused in any case, and
  // Host, Content-Length and Transfer-Encoding may not be continued on a next line, not even by a
  // lone tab. For these fields a different reading by the next server could change where the
  // request goes or where its body ends. Other fields, such as Cookie, may be folded.
  const fields_case cases[] = {
      {{}, true},
      {{"Host: h", "Accept: */*", "\ttext/html", "Cookie: a=1", " b=2"}, true},
      // A continuation behind the request line continues nothing; it goes.
      {{" folded", "Accept: */*"}, true},
      {{"Accept: */*", "Cookie : a=1"}, false},
      {{"Referer\t: http://h/"}, false},
      {{"Garbage"}, false},
      {{"Host: h", "host: h"}, false},
      {{"Host:", " h"}, false},
      {{"Content-Length:", " 5"}, false},
      {{"content-length: 5", "\t"}, false},
      {{"Transfer-Encoding:", "\tchunked"}, false},
      // Named like them, but other fields: their continuations stay.
      {{"Content-Lengths: 5", " 6", "X-Host: h", " i"}, true},
  };
  for (const fields_case& c : cases) {
    std::string what;
    for (const std::string& line : c.lines) what += line + " | ";
    SCOPED_TRACE(what);
    text_list lines;
    text_list_append(lines, "GET http://h:80/ HTTP/1.0");  // no field, and skipped
    for (const std::string& line : c.lines) text_list_append(lines, line);
    // The 1 is the index of the first field line. Starting at 0 would test the request line too,
    // and that fails: up to its first colon it reads "GET http", which contains a blank.
    EXPECT_EQ(request_fields_sound(lines, 1), c.sound);
  }
}

// ---- header rewriting ---------------------------------------------------------

// Collects what the proxy logs, and stands in for the jar file.
class RewriteHeader : public ::testing::Test {
 protected:
  // Puts a memory stream in place of the global log and leaves the jar switched off; a test that
  // needs a jar opens one itself. The parsed request matters to the results: its authority
  // supplies the Host line and its host names the site in the jar.
  void SetUp() override {
    settings = proxy_settings{};
    saved_log_ = log_stream;
    saved_jar_ = jar_stream;
    log_stream = open_memstream(&log_buffer_, &log_size_);
    ASSERT_NE(log_stream, nullptr);
    jar_stream = nullptr;
    conn.client_addr_text = "127.0.0.1";
    parse_request_line("GET http://shop.test/p HTTP/1.0", conn.request);
  }
  void TearDown() override {
    // The stream has to be closed before its buffer is freed, because fclose still flushes and may
    // move the buffer. open_memstream leaves the freeing to the caller.
    fclose(log_stream);
    free(log_buffer_);
    log_stream = saved_log_;
    // Closes a jar that the test opened. The saved stream is put back only afterwards, so a jar
    // from outside the test is not closed by mistake.
    if (jar_stream != nullptr) fclose(jar_stream);
    jar_stream = saved_jar_;
    settings = proxy_settings{};
  }

  // What has been logged so far.
  std::string logged() {
    // log_buffer_ and log_size_ are brought up to date only by a flush or a close, so reading them
    // without this would miss recent output or use an old pointer.
    fflush(log_stream);
    return std::string(log_buffer_, log_size_);
  }

  std::string jar_contents() {
    std::string got;
    // A flush or a reposition is required between writing and reading the same stream. Reading
    // starts from the beginning, so each call returns the whole jar. The caller must have opened
    // jar_stream first.
    fflush(jar_stream);
    rewind(jar_stream);
    char buffer[512];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, jar_stream)) > 0) got.append(buffer, n);
    return got;
  }

  // Rebuilds the given lines as a browser header.
  std::string rewrite_client(const std::vector<std::string>& lines) {
    // Only the header lines are replaced. What else is in conn lives on between calls within a
    // test, so loops that reuse it reset cookie_values and forwarded_for_line themselves.
    text_list_clear(conn.header_list);
    for (const std::string& line : lines) text_list_append(conn.header_list, line);
    return rewrite_header(client_header_handlers, client_header_adders, conn);
  }
  std::string rewrite_server(const std::vector<std::string>& lines) {
    text_list_clear(conn.header_list);
    for (const std::string& line : lines) text_list_append(conn.header_list, line);
    // Differs from rewrite_client in the two tables alone: the handlers decide what happens to
    // each line, then the adders append their own lines at the end.
    return rewrite_header(server_header_handlers, server_header_adders, conn);
  }

  conn_state conn;

 private:
  FILE* saved_log_ = nullptr;
  FILE* saved_jar_ = nullptr;
  // Allocated and resized by the memory stream, and owned by this fixture once the stream is
  // closed.
  char* log_buffer_ = nullptr;
  std::size_t log_size_ = 0;
};

// A header of the given lines, each ended by CR LF, closed by the empty line.
std::string header_of(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text + "\r\n";
}

TEST_F(RewriteHeader, WorkedExample) {
  text_list_append(settings.wafer_texts, "w=1");
  settings.forwarded_header_on = 1;
  text_list_append(settings.added_headers, "X-Test: 1");
  settings.debug_flags = debug_scan;
  // Lets the browser's own cookie through. With 0 the Cookie line would still be sent, but
  // carrying just the wafer "w=1".
  conn.cookie_send_ok = 1;

  const std::string result = rewrite_client({
      "GET /p HTTP/1.0",
      "Referer: http://h/",
      "User-Agent: Foo/1.0",
      "UA-CPU: x86",
      "Cookie: a=1",
      "Proxy-Connection: Keep-Alive",
      "Accept: */*",
  });
  // Kept lines stay in their order and the added ones follow in a fixed order: Cookie,
  // X-Forwarded-For, the configured headers, Connection. The cookie moves behind Accept because
  // its line is taken out, collected, and built again together with the wafer.
  EXPECT_EQ(result, header_of({
                        "GET /p HTTP/1.0",
                        "User-Agent: Mozilla (OS/2; I; OS/2 Warp)",
                        "Accept: */*",
                        "Cookie: a=1; w=1",
                        "X-Forwarded-For: 127.0.0.1",
                        "X-Test: 1",
                        "Connection: close",
                    }));
  // Each input line is logged with its verdict, and each added line after that. The Cookie line
  // has no "crunch!" although it leaves its place, because its value is still sent. Added lines
  // are logged with the CR LF they carry.
  EXPECT_EQ(logged(),
            "scan: GET /p HTTP/1.0\n"
            "scan: Referer: http://h/ crunch!\n"
            "scan: User-Agent: Foo/1.0 default\n"
            "scan: UA-CPU: x86 crunch!\n"
            "scan: Cookie: a=1\n"
            "scan: Proxy-Connection: Keep-Alive crunch!\n"
            "scan: Accept: */*\n"
            "addh: Cookie: a=1; w=1\r\n"
            "addh: X-Forwarded-For: 127.0.0.1\r\n"
            "addh: X-Test: 1\r\n"
            "addh: Connection: close\r\n");
  ASSERT_TRUE(conn.referrer_line.has_value());
  EXPECT_EQ(*conn.referrer_line, "Referer: http://h/");
}

TEST_F(RewriteHeader, DefaultsLogNothingWithoutTheScanBit) {
  const std::string result =
      rewrite_client({"GET /p HTTP/1.0", "Referer: http://h/", "From: me@home.test",
                      "X-Forwarded-For: 10.1.1.1", "User-Agent: Foo", "Accept: */*"});
  EXPECT_EQ(result, header_of({"GET /p HTTP/1.0", default_user_agent, "Accept: */*",
                               "Connection: close"}));
  EXPECT_EQ(logged(), "");
  // The Referer line is kept for the trust decision even when it is removed.
  EXPECT_EQ(conn.referrer_line, "Referer: http://h/");
  // With the header switched off, the browser's X-Forwarded-For is dropped and not remembered
  // either, unlike the Referer.
  EXPECT_FALSE(conn.forwarded_for_line.has_value());
}

TEST_F(RewriteHeader, SettingsDecideReferrerUserAgentUaAndFrom) {
  enum which { referrer, user_agent, from };
  struct example {
    which setting;
    std::optional<std::string> value;
    int send_ok;
    std::string line;
    std::optional<std::string> out;  // nullopt: removed
    std::string verdict;
  };
  const std::optional<std::string> none;
  // No value removes the line, or puts in the default for User-Agent. A value starting with "."
  // passes the line unchanged, "@" passes it when cookies may be sent to this site, and any other
  // text replaces the value, even an empty one. From gives "@" no such meaning: "@nobody.test" is
  // used as the address. The UA- and Sec-CH-UA lines follow the User-Agent setting but are never
  // replaced, just passed or removed. A replaced line also gets the standard spelling of its name.
  const example cases[] = {
      {referrer, none, 1, "Referer: http://h/", none, " crunch!"},
      {referrer, ".", 0, "Referer: http://h/", "Referer: http://h/", ""},
      {referrer, ".anything", 0, "REFERER: http://h/", "REFERER: http://h/", ""},
      {referrer, "@", 1, "Referer: http://h/", "Referer: http://h/", ""},
      {referrer, "@", 0, "Referer: http://h/", none, " crunch!"},
      {referrer, "http://home.test/", 0, "Referer: http://h/", "Referer: http://home.test/",
       " modified"},
      {referrer, "", 0, "referer: http://h/", "Referer: ", " modified"},
      {referrer, none, 0, "Referrer: http://h/", "Referrer: http://h/", ""},
      {user_agent, none, 0, "User-agent: Foo", default_user_agent, " default"},
      {user_agent, ".", 0, "USER-AGENT: Foo", "USER-AGENT: Foo", ""},
      {user_agent, "@", 1, "User-Agent: Foo", "User-Agent: Foo", ""},
      {user_agent, "@", 0, "User-Agent: Foo", default_user_agent, " default"},
      {user_agent, "Bar/2", 0, "User-Agent: Foo", "User-Agent: Bar/2", " modified"},
      {user_agent, "", 0, "User-Agent: Foo", "User-Agent: ", " modified"},
      {user_agent, none, 0, "UA-CPU: x86", none, " crunch!"},
      {user_agent, ".", 0, "ua-os: OS/2", "ua-os: OS/2", ""},
      {user_agent, "@", 1, "UA-CPU: x86", "UA-CPU: x86", ""},
      {user_agent, "@", 0, "UA-CPU: x86", none, " crunch!"},
      {user_agent, "Bar/2", 1, "UA-CPU: x86", none, " crunch!"},
      {user_agent, "", 0, "UA-CPU: x86", none, " crunch!"},
      {user_agent, none, 0, "sec-ch-ua: \"Chromium\";v=\"156\"", none, " crunch!"},
      {user_agent, ".", 0, "Sec-CH-UA-Platform: \"Linux\"", "Sec-CH-UA-Platform: \"Linux\"", ""},
      {user_agent, "@", 1, "sec-ch-ua-mobile: ?0", "sec-ch-ua-mobile: ?0", ""},
      {user_agent, "@", 0, "sec-ch-ua-mobile: ?0", none, " crunch!"},
      {user_agent, "Bar/2", 1, "Sec-CH-UA-Full-Version-List: x", none, " crunch!"},
      // Other client hints say nothing of the browser.
      {user_agent, none, 0, "Sec-CH-Prefers-Color-Scheme: dark",
       "Sec-CH-Prefers-Color-Scheme: dark", ""},
      {from, none, 0, "From: me@home.test", none, " crunch!"},
      {from, ".", 0, "FROM: me@home.test", "FROM: me@home.test", ""},
      {from, "@nobody.test", 1, "From: me@home.test", "From: @nobody.test", " modified"},
      {from, "you@there.test", 0, "from: me@home.test", "From: you@there.test", " modified"},
      {from, "", 0, "From: me@home.test", "From: ", " modified"},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.line + " with " + c.value.value_or("(none)"));
    settings = proxy_settings{};
    settings.debug_flags = debug_scan;
    (c.setting == referrer     ? settings.referrer_setting
     : c.setting == user_agent ? settings.user_agent_setting
                               : settings.from_setting) = c.value;
    conn.cookie_send_ok = c.send_ok;
    // The log grows over all the cases, so what was there before is remembered and cut off,
    // leaving just the output of this one call to compare.
    const std::string before = logged();
    const std::string result = rewrite_client({"GET /p HTTP/1.0", c.line});
    std::vector<std::string> lines = {"GET /p HTTP/1.0"};
    if (c.out) lines.push_back(*c.out);
    lines.push_back("Connection: close");
    EXPECT_EQ(result, header_of(lines));
    EXPECT_EQ(logged().substr(before.size()),
              "scan: GET /p HTTP/1.0\nscan: " + c.line + c.verdict +
                  "\naddh: Connection: close\r\n");
  }
}

TEST_F(RewriteHeader, CookiesAndWafersMakeOneLine) {
  struct example {
    int send_ok;
    std::vector<std::string> wafers;
    std::vector<std::string> lines;
    std::optional<std::string> cookie;  // the Cookie line added, if any
  };
  // Cookie lines are joined in their order and the wafers come last. Refusing cookies drops the
  // browser's values but not the wafers. In a wafer a blank becomes "+", a comma "%2C" and a
  // semicolon "%3B", while "=" and "%" stay, so "a b,c;d=e%" is sent as "a+b%2Cc%3Bd=e%". With
  // nothing to send there is no Cookie line at all.
  const example cases[] = {
      {1, {"w=1"}, {"Cookie: a=1", "Accept: */*", "cookie: b=2"}, "Cookie: a=1; b=2; w=1"},
      {0, {"w=1"}, {"Cookie: a=1", "Accept: */*", "cookie: b=2"}, "Cookie: w=1"},
      {1, {}, {"Cookie: a=1", "Accept: */*"}, "Cookie: a=1"},
      {0, {}, {"Cookie: a=1", "Accept: */*"}, std::nullopt},
      {1, {}, {"Accept: */*"}, std::nullopt},
      {0, {"a b,c;d=e%", "x=2"}, {"Accept: */*"}, "Cookie: a+b%2Cc%3Bd=e%; x=2"},
      // The character after "cookie:" is skipped whatever it is; a line that
      // ends there gives an empty value, which adds nothing of its own.
      {1, {"w=1"}, {"Cookie:xa=1", "Accept: */*"}, "Cookie: a=1; w=1"},
      {1, {"w=1"}, {"Cookie:", "Accept: */*"}, "Cookie: w=1"},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.lines.front());
    settings = proxy_settings{};
    for (const std::string& wafer : c.wafers) text_list_append(settings.wafer_texts, wafer);
    conn.cookie_send_ok = c.send_ok;
    // conn is shared by the cases, so values collected in one of them must not turn up in the
    // Cookie line of the next.
    text_list_clear(conn.cookie_values);
    std::vector<std::string> lines = {"GET /p HTTP/1.0"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    std::vector<std::string> expected = {"GET /p HTTP/1.0", "Accept: */*"};
    if (c.cookie) expected.push_back(*c.cookie);
    expected.push_back("Connection: close");
    EXPECT_EQ(rewrite_client(lines), header_of(expected));
  }
}

TEST_F(RewriteHeader, RefusedCookiesAreLoggedAsCrunched) {
  settings.debug_flags = debug_scan;
  conn.cookie_send_ok = 0;
  rewrite_client({"GET /p HTTP/1.0", "Cookie: a=1"});
  EXPECT_EQ(logged(),
            "scan: GET /p HTTP/1.0\nscan: Cookie: a=1 crunch!\naddh: Connection: close\r\n");
}

TEST_F(RewriteHeader, ForwardedForCarriesTheBrowserAddress) {
  struct example {
    int header_on;
    std::vector<std::string> lines;
    std::optional<std::string> added;
  };
  const example cases[] = {
      {1, {"X-Forwarded-For: 10.1.1.1", "Accept: */*"}, "X-Forwarded-For: 10.1.1.1, 127.0.0.1"},
      {1, {"x-forwarded-for: 10.0.0.1", "X-FORWARDED-FOR: 10.1.1.1", "Accept: */*"},
       "X-FORWARDED-FOR: 10.1.1.1, 127.0.0.1"},
      {0, {"X-Forwarded-For: 10.1.1.1", "Accept: */*"}, std::nullopt},
      {1, {"Accept: */*"}, "X-Forwarded-For: 127.0.0.1"},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.lines.front());
    settings = proxy_settings{};
    settings.forwarded_header_on = c.header_on;
    text_list_append(settings.wafer_texts, "w=1");
    text_list_append(settings.added_headers, "X-Test: 1");
    // A line remembered from the case before would be extended again, and the last case, which has
    // none of its own, would show the old address.
    conn.forwarded_for_line.reset();
    std::vector<std::string> lines = {"GET /p HTTP/1.0"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    std::vector<std::string> expected = {"GET /p HTTP/1.0", "Accept: */*", "Cookie: w=1"};
    if (c.added) expected.push_back(*c.added);
    expected.push_back("X-Test: 1");
    expected.push_back("Connection: close");
    EXPECT_EQ(rewrite_client(lines), header_of(expected));
  }
}

TEST_F(RewriteHeader, SetCookieIsRecordedAndPassesOnlyWhenAccepted) {
  // A temporary file that vanishes when closed, which TearDown does. It must be open before the
  // first rewrite, since a null jar_stream means that nothing is recorded.
  jar_stream = tmpfile();
  ASSERT_NE(jar_stream, nullptr);
  settings.debug_flags = debug_scan;
  const std::vector<std::string> response = {"HTTP/1.0 200 OK", "Set-Cookie: id=7; path=/",
                                             "Content-Type: text/html", "SET-COOKIE:"};

  conn.cookie_accept_ok = 1;
  EXPECT_EQ(rewrite_server(response),
            header_of({"HTTP/1.0 200 OK", "Set-Cookie: id=7; path=/", "Content-Type: text/html",
                       "SET-COOKIE:", "Connection: close"}));
  // The same response again, now with cookies refused. Both Set-Cookie lines disappear from the
  // output, yet the jar receives them as before.
  conn.cookie_accept_ok = 0;
  EXPECT_EQ(rewrite_server(response),
            header_of({"HTTP/1.0 200 OK", "Content-Type: text/html", "Connection: close"}));

  // One entry per Set-Cookie line: the request's host, a tab, the value. There are four because
  // two responses with two such lines each went through, and the refused pair is recorded too. The
  // bare "SET-COOKIE:" gives an entry with an empty value.
  EXPECT_EQ(jar_contents(),
            "shop.test\tid=7; path=/\nshop.test\t\n"
            "shop.test\tid=7; path=/\nshop.test\t\n");
  EXPECT_EQ(logged(),
            "scan: HTTP/1.0 200 OK\n"
            "scan: Set-Cookie: id=7; path=/\n"
            "scan: Content-Type: text/html\n"
            "scan: SET-COOKIE:\n"
            "addh: Connection: close\r\n"
            "scan: HTTP/1.0 200 OK\n"
            "scan: Set-Cookie: id=7; path=/ crunch!\n"
            "scan: Content-Type: text/html\n"
            "scan: SET-COOKIE: crunch!\n"
            "addh: Connection: close\r\n");
}

// The fixture leaves jar_stream null, so this goes through the handler with nowhere to record.
// Filtering must work the same and must not touch the stream.
TEST_F(RewriteHeader, SetCookieWithoutJarOnlyFilters) {
  conn.cookie_accept_ok = 0;
  EXPECT_EQ(rewrite_server({"HTTP/1.0 200 OK", "Set-Cookie: id=7"}),
            header_of({"HTTP/1.0 200 OK", "Connection: close"}));
}

// Whatever either side says about keeping the connection is removed and a single "Connection:
// close" is added, in both directions. Leaving one of the old lines in would contradict the added
// one and could keep a peer waiting for a second request. Content-Length is untouched.
TEST_F(RewriteHeader, OneRequestPerConnection) {
  settings.debug_flags = debug_scan;
  EXPECT_EQ(rewrite_client({"GET /p HTTP/1.0", "Connection: keep-alive", "KEEP-ALIVE: 300",
                            "Proxy-Connection: keep-alive", "Accept: */*"}),
            header_of({"GET /p HTTP/1.0", "Accept: */*", "Connection: close"}));
  EXPECT_EQ(logged(),
            "scan: GET /p HTTP/1.0\n"
            "scan: Connection: keep-alive crunch!\n"
            "scan: KEEP-ALIVE: 300 crunch!\n"
            "scan: Proxy-Connection: keep-alive crunch!\n"
            "scan: Accept: */*\n"
            "addh: Connection: close\r\n");

  EXPECT_EQ(rewrite_server({"HTTP/1.1 200 OK", "connection: Keep-Alive", "Keep-Alive: timeout=5",
                            "Proxy-Connection: keep-alive", "Content-Length: 3"}),
            header_of({"HTTP/1.1 200 OK", "Content-Length: 3", "Connection: close"}));
}

TEST_F(RewriteHeader, HostIsTheUrlsAuthority) {
  settings.debug_flags = debug_scan;
  // Each Host line is replaced where it stands by the authority of the URL, so a browser cannot
  // name one host in the URL and another here. Two lines stay two, now with the same value. The
  // log says "modified" just for the first, since the second already had the right text.
  EXPECT_EQ(rewrite_client({"GET /p HTTP/1.0", "HOST: blocked.test", "Accept: */*", "Host: shop.test"}),
            header_of({"GET /p HTTP/1.0", "Host: shop.test", "Accept: */*", "Host: shop.test",
                       "Connection: close"}));
  EXPECT_EQ(logged(),
            "scan: GET /p HTTP/1.0\n"
            "scan: HOST: blocked.test modified\n"
            "scan: Accept: */*\n"
            "scan: Host: shop.test\n"
            "addh: Connection: close\r\n");
  // The authority as the URL wrote it, port included; a parent proxy's
  // request line keeps the URL, and the Host follows it.
  parse_request_line("GET http://Shop.Test:8080/p HTTP/1.1", conn.request);
  EXPECT_EQ(rewrite_client({*conn.request.full_line, "Host: shop.test"}),
            header_of({*conn.request.full_line, "Host: Shop.Test:8080", "Connection: close"}));
  // No request to take it from: no Host at all.
  clear_request_info(conn.request);
  // With the authority gone there is nothing trustworthy to write, so the browser's Host is
  // removed and not passed on as it came.
  EXPECT_EQ(rewrite_client({"GET /p HTTP/1.0", "Host: shop.test"}),
            header_of({"GET /p HTTP/1.0", "Connection: close"}));
}

// A continuation line has no name of its own, so the verdict on the line before it decides.
// Letting " secret=2" pass would attach the rest of a refused cookie to whichever line now
// precedes it. The one behind User-Agent goes as well, because it continued the old value and not
// the replacement.
TEST_F(RewriteHeader, ContinuationLinesShareTheFateOfTheLineBefore) {
  settings.debug_flags = debug_scan;
  // Removed, replaced, passed unchanged, and one behind the request line.
  EXPECT_EQ(rewrite_client({"GET /p HTTP/1.0", " stray", "Cookie: a=1", " secret=2", "\tmore=3",
                            "User-Agent: Foo", " bar", "Accept: text/html,", "\t*/*"}),
            header_of({"GET /p HTTP/1.0", "User-Agent: Mozilla (OS/2; I; OS/2 Warp)",
                       "Accept: text/html,", "\t*/*", "Connection: close"}));
  EXPECT_EQ(logged(),
            "scan: GET /p HTTP/1.0\n"
            "scan:  stray crunch!\n"
            "scan: Cookie: a=1 crunch!\n"
            "scan:  secret=2 crunch!\n"
            "scan: \tmore=3 crunch!\n"
            "scan: User-Agent: Foo default\n"
            "scan:  bar crunch!\n"
            "scan: Accept: text/html,\n"
            "scan: \t*/*\n"
            "addh: Connection: close\r\n");
  conn.cookie_accept_ok = 0;
  // The same rule on the server side: " Path=/" goes with the refused cookie, while " 2" stays
  // with X-Kept. The call below accepts the cookie, and the continuation is kept then.
  EXPECT_EQ(rewrite_server({"HTTP/1.1 200 OK", "Set-Cookie: s=1;", " Path=/", "X-Kept: 1", " 2"}),
            header_of({"HTTP/1.1 200 OK", "X-Kept: 1", " 2", "Connection: close"}));
  conn.cookie_accept_ok = 1;
  EXPECT_EQ(rewrite_server({"HTTP/1.1 200 OK", "Set-Cookie: s=1;", " Path=/"}),
            header_of({"HTTP/1.1 200 OK", "Set-Cookie: s=1;", " Path=/", "Connection: close"}));
}

// Inside a tunnel the connection lasts as long as the two ends want, so their Connection,
// Keep-Alive and Proxy-Connection lines pass and no "Connection: close" is added. Both directions
// take this from conn.request.is_tunnel, so the request must be parsed before either header is
// rewritten.
TEST_F(RewriteHeader, TunnelsKeepTheirConnectionLines) {
  parse_request_line("CONNECT shop.test:443 HTTP/1.0", conn.request);
  ASSERT_EQ(conn.request.is_tunnel, 1);
  EXPECT_EQ(rewrite_client({"CONNECT shop.test:443 HTTP/1.0", "Connection: keep-alive",
                            "Keep-Alive: 300", "Proxy-Connection: keep-alive"}),
            header_of({"CONNECT shop.test:443 HTTP/1.0", "Connection: keep-alive",
                       "Keep-Alive: 300"}));
  EXPECT_EQ(rewrite_server({"HTTP/1.0 200 Connection established", "Connection: keep-alive",
                            "Proxy-Connection: keep-alive"}),
            header_of({"HTTP/1.0 200 Connection established", "Connection: keep-alive",
                       "Proxy-Connection: keep-alive"}));
}

TEST_F(RewriteHeader, LinesWithoutTextGiveNoOutput) {
  // The items are set directly to place an entry without text in the middle. It must not come out
  // as an empty line, because that would end the header early and turn Accept into body.
  conn.header_list.items = {std::string("GET /p HTTP/1.0"), std::nullopt,
                            std::string("Accept: */*")};
  EXPECT_EQ(rewrite_header(client_header_handlers, client_header_adders, conn),
            header_of({"GET /p HTTP/1.0", "Accept: */*", "Connection: close"}));
  // Reported whatever the debug bits.
  EXPECT_EQ(logged(), "bingo!\n");
}

TEST_F(RewriteHeader, FindHeaderHandlerMatchesPrefixesInAnyCase) {
  struct example { const char* line; const char* prefix; };
  // The colon is part of most prefixes, which keeps "Cookie2:" and "Referer x" from matching.
  // "ua-" has none, so it covers a whole family of names, down to the bare "UA-". A null prefix in
  // this table means that no row may match, and such a line is passed on unchanged.
  const example cases[] = {
      {"REFERER: x", "referer:"},   {"User-agent: x", "user-agent:"},
      {"Ua-Color: 8", "ua-"},        {"UA-", "ua-"},
      {"Referrer: x", nullptr},      {"Referer x", nullptr},
      {"Cookie2: x", nullptr},       {"X-Forwarded-For:", "x-forwarded-for:"},
      {"Connection: close", "connection:"}, {"GET /p HTTP/1.0", nullptr},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.line);
    const header_handler* row = find_header_handler(std::string(c.line), client_header_handlers);
    if (c.prefix == nullptr) {
      EXPECT_EQ(row, nullptr);
    } else {
      // Must be fatal, since the next line reads through the pointer.
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(row->prefix, c.prefix);
    }
  }
}

TEST_F(RewriteHeader, EveryLineEndsInCrLf) {
  const std::string result = rewrite_client({"GET /p HTTP/1.0", "Accept: */*"});
  EXPECT_TRUE(result.ends_with("\r\n\r\n"));
  // Looks at each LF in the result, not just at the end, so a line added without its CR is found
  // wherever it stands. The index test comes first to keep i - 1 from wrapping around at 0.
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (result[i] == '\n') {
      EXPECT_TRUE(i > 0 && result[i - 1] == '\r') << i;
    }
  }
}

}  // namespace
}  // namespace mordane
