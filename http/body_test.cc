// http/body_test.cc: the framing a request or response header declares, and
// the chunked body reader and whole responses fed split at every byte offset.
#include "http/body.h"

#include "http/parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/response_reader.h"

namespace mordane {
namespace {

text_list lines_of(std::vector<std::string> lines) {
  text_list list;
  for (const std::string& line : lines) text_list_append(list, line);
  return list;
}

TEST(RequestBodyFraming, FromTheHeaderLines) {
  struct framing_case {
    std::vector<std::string> lines;
    std::optional<body_kind> kind;  // nullopt: the length cannot be told
    std::uint64_t left = 0;
  };
  const framing_case cases[] = {
      {{}, body_kind::none},
      {{"Accept: */*", "Host: h"}, body_kind::none},
      {{"Content-Length: 0"}, body_kind::length, 0},
      {{"content-length:12"}, body_kind::length, 12},
      {{"Content-Length:  7 \t"}, body_kind::length, 7},
      {{"Content-Length: 7", "CONTENT-LENGTH: 7"}, body_kind::length, 7},
      {{"Content-Length: 7, 7,7"}, body_kind::length, 7},
      {{"Transfer-Encoding: chunked"}, body_kind::chunked},
      {{"Transfer-Encoding: gzip, Chunked"}, body_kind::chunked},
      {{"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}, body_kind::chunked},
      // A line named like them, but not them.
      {{"Content-Lengths: 5", "X-Transfer-Encoding: gzip"}, body_kind::none},
      {{"Content-Length: 5", "Transfer-Encoding: chunked"}, std::nullopt},
      {{"Transfer-Encoding: chunked", "Content-Length: 5"}, std::nullopt},
      {{"Content-Length: 5", "Content-Length: 6"}, std::nullopt},
      {{"Content-Length: 5, 6"}, std::nullopt},
      {{"Content-Length: 5,"}, std::nullopt},
      {{"Content-Length:"}, std::nullopt},
      {{"Content-Length: +5"}, std::nullopt},
      {{"Content-Length: -1"}, std::nullopt},
      {{"Content-Length: 0x10"}, std::nullopt},
      {{"Content-Length: 99999999999999999999"}, std::nullopt},
      {{"Content-Length : 5"}, std::nullopt},
      {{"Transfer-Encoding\t: chunked"}, std::nullopt},
      {{"Content-Length: 5", " 6"}, std::nullopt},
      {{"Transfer-Encoding: chunked", "\tgzip"}, std::nullopt},
      {{"Transfer-Encoding: gzip"}, std::nullopt},
      {{"Transfer-Encoding: chunked, gzip"}, std::nullopt},
      {{"Transfer-Encoding: "}, std::nullopt},
  };
  for (const framing_case& c : cases) {
    std::string what;
    for (const std::string& line : c.lines) what += line + " | ";
    SCOPED_TRACE(what);
    const std::optional<body_framing> got = request_body_framing(lines_of(c.lines));
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->left, c.left);
  }
}

TEST(RequestBodyFraming, SkipsTheLinesBeforeFirst) {
  // The request line of an absolute URL holds a colon, and is no field.
  const text_list lines = lines_of({"POST http://h:80/ HTTP/1.0", "Content-Length: 3"});
  const std::optional<body_framing> got = request_body_framing(lines, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->left, 3u);
}

// Feeds bytes to a fresh reader in the pieces cut at the offsets given; the
// total taken, and whether the body was done at the end.
std::pair<std::size_t, bool> take_in_pieces(body_framing framing, std::string_view bytes,
                                            const std::vector<std::size_t>& cuts) {
  std::size_t taken = 0;
  std::size_t at = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (const std::size_t end : ends) {
    const std::string_view piece = bytes.substr(at, end - at);
    const std::size_t n = body_take(framing, piece);
    EXPECT_LE(n, piece.size());
    taken += n;
    // Once something is left over, the body has ended: nothing more is taken.
    if (n < piece.size()) {
      EXPECT_TRUE(body_done(framing));
    }
    at = end;
  }
  return {taken, body_done(framing)};
}

// Every split of bytes in two and in three pieces, and byte by byte, gives
// the same result as the whole.
void expect_every_split(const body_framing& framing, std::string_view bytes, std::size_t taken,
                        bool done) {
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    SCOPED_TRACE("cut at " + std::to_string(i));
    EXPECT_EQ(take_in_pieces(framing, bytes, {i}), std::make_pair(taken, done));
    for (std::size_t j = i; j <= bytes.size(); j += 3)
      ASSERT_EQ(take_in_pieces(framing, bytes, {i, j}), std::make_pair(taken, done)) << j;
  }
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
  EXPECT_EQ(take_in_pieces(framing, bytes, every), std::make_pair(taken, done));
}

TEST(ChunkedBody, EndsAfterTheLastChunkAndTheTrailer) {
  const std::string behind = "GET http://h/second HTTP/1.0\r\n\r\n";
  const std::string bodies[] = {
      "0\r\n\r\n",
      "5\r\nhello\r\n0\r\n\r\n",
      "5;ext=\"a;b\"\r\nhello\r\n0;last\r\n\r\n",
      "A \t;x\r\n0123456789\r\n00\r\n\r\n",
      "1\r\n\r\r\n7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n",  // data that looks like framing
      "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: two words\r\n\r\n",
      "1a\r\n" + std::string(26, 'z') + "\r\n0000\r\n\r\n",
  };
  body_framing chunked;
  chunked.kind = body_kind::chunked;
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    expect_every_split(chunked, body, body.size(), true);
    expect_every_split(chunked, body + behind, body.size(), true);
  }
}

TEST(ChunkedBody, EndsWhereAFaultBegins) {
  struct fault {
    std::string bytes;
    std::size_t taken;  // bytes before the fault
  };
  const fault faults[] = {
      {"\r\n", 0},                          // no size
      {"g\r\n", 0},                         // not hex
      {";x\r\n", 0},                        // extension without a size
      {"5\nhello\r\n0\r\n\r\n", 1},         // bare LF after the size
      {"5\rhello", 2},                      // CR without LF
      {"5 6\r\n", 2},                       // a second number
      {"5;x\nhello", 3},                    // bare LF inside the extension
      {"5\r\nhelloX\r\n", 8},               // data longer than its size
      {"5\r\nhello\rX", 9},                 // CR without LF behind the data
      {"0\r\nX-T: 1\n\r\n", 9},             // bare LF in the trailer
      {"0\r\n\n", 3},                       // bare LF for the empty line
      {"0\r\n folded\r\n\r\n", 3},          // a continuation in the trailer
      {"0\r\n\rX", 4},                      // CR of the empty line without LF
      {"1000000000000000\r\n", 15},         // a size beyond any upload: 2^60
      {"ffffffffffffffffff\r\n", 14},       // ... and one past 64 bits
      {"-4\r\n", 0},                        // a sign
      {"0x4\r\n", 1},                       // a C prefix
      {"4;a\x01\r\nabcd", 3},                // a control character in an extension
      {std::string("4;a\0\r\n", 7), 3},     // ... a NUL
      // A trailer holds field lines only.
      {"0\r\nGET http://h/ HTTP/1.0\r\n\r\n", 6},  // a request line
      {"0\r\nX-Sum\r\n\r\n", 8},                   // no colon
      {"0\r\n: 1\r\n\r\n", 3},                     // no name
      {"0\r\nX Sum: 1\r\n\r\n", 4},                // a blank in the name
      {"0\r\nX-Sum : 1\r\n\r\n", 8},               // ... before the colon
      {"0\r\nX-\x01: 1\r\n\r\n", 5},               // a control character in the name
      {"0\r\nX-Sum: a\x7f\r\n\r\n", 11},           // ... in the value
      {std::string("0\r\nX-Sum: a\0\r\n\r\n", 16), 11},  // a NUL in the value
      {"0\r\nX-Sum: 1\r\nbad line\r\n\r\n", 16},  // a later trailer line
  };
  body_framing chunked;
  chunked.kind = body_kind::chunked;
  for (const fault& f : faults) {
    SCOPED_TRACE(testing::PrintToString(f.bytes));
    expect_every_split(chunked, f.bytes, f.taken, true);
    body_framing whole = chunked;
    body_take(whole, f.bytes);
    EXPECT_TRUE(body_failed(whole));
  }
}

TEST(ChunkedBody, FieldValuesMayHoldTabsAndBytesPastAscii) {
  body_framing chunked;
  chunked.kind = body_kind::chunked;
  for (const std::string body : {"0\r\nX-Sum:\t1\t2 \r\n\r\n", "0\r\nX-N: \xc3\xa9t\xc3\xa9\r\n\r\n",
                                 "0\r\nx!#$%&'*+-.^_`|~:\r\n\r\n", "1;n=\"a\tb\"\r\nz\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(body));
    expect_every_split(chunked, body, body.size(), true);
    body_framing whole = chunked;
    body_take(whole, body);
    EXPECT_FALSE(body_failed(whole));
  }
}

TEST(ChunkedBody, UnfinishedBodyIsNotDone) {
  body_framing chunked;
  chunked.kind = body_kind::chunked;
  for (const std::string bytes : {"", "5", "5\r\nhel", "5\r\nhello\r\n", "0\r\n", "0\r\nX: 1\r\n"}) {
    SCOPED_TRACE(bytes);
    expect_every_split(chunked, bytes, bytes.size(), false);
  }
}

TEST(LengthBody, TakesExactlyItsLength) {
  body_framing length;
  length.kind = body_kind::length;
  length.left = 10;
  expect_every_split(length, "0123456789GET / HTTP/1.0\r\n", 10, true);
  expect_every_split(length, "01234", 5, false);
  body_framing none;
  expect_every_split(none, "GET / HTTP/1.0\r\n", 0, true);
  body_framing tunnel;
  tunnel.kind = body_kind::until_close;
  expect_every_split(tunnel, "anything at all", 15, false);
}

TEST(ResponseStatus, FromTheFirstLine) {
  const std::pair<std::string, int> cases[] = {
      {"HTTP/1.1 200 OK", 200},   {"HTTP/1.0 304", 304},     {"HTTP/1.1 101 Switching", 101},
      {"HTTP/1.1 2000 X", 0},     {"HTTP/1.1 20 X", 0},      {"ICY 200 OK", 0},
      {"HTTP/1.1 2x0 OK", 0},     {"", 0},
  };
  for (const auto& [line, status] : cases) EXPECT_EQ(response_status(lines_of({line})), status) << line;
  EXPECT_EQ(response_status(text_list{}), 0);
}

// Where a response ends when its bytes come in the pieces cut at the offsets
// given, read as the relay reads them.
struct response_end {
  std::size_t length = 0;  // bytes that belong to the response
  bool done = false;       // its end is known
  bool faulty = false;     // a chunked body broke off
  bool operator==(const response_end&) const = default;
};

response_end read_response(std::string_view bytes, bool head, const std::vector<std::size_t>& cuts) {
  const support::response_read got = support::read_response_in_pieces(bytes, head, cuts);
  EXPECT_FALSE(got.overran);
  if (!got.header_ended) return {};
  return {.length = got.length, .done = got.done, .faulty = got.faulty};
}

TEST(ResponseFraming, EveryResponseSplitAtEveryOffsetEndsInOnePlace) {
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  struct response_case {
    std::string bytes;   // the response, then whatever follows it
    bool head;           // the answer to a HEAD
    response_end end;    // where it ends
  };
  const std::string hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n";
  const std::string early =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + hello;
  const std::string until_close = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nbody";
  const response_case cases[] = {
      {hello + next, false, {hello.size(), true, false}},
      {chunked + next, false, {chunked.size(), true, false}},
      {early + next, false, {early.size(), true, false}},
      // No body, whatever the header says.
      {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n" + next, false, {46, true, false}},
      {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n" + next, false,
       {57, true, false}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + next, true, {40, true, false}},
      // The server's close ends these: everything is the response's.
      {until_close, false, {until_close.size(), false, false}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
       {71, false, false}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false,
       {63, false, false}},
      {"HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\nhello", false, {46, false, false}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz", false, {46, false, false}},
      {"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", false, {41, false, false}},
      // A chunk that breaks off: its end is where the fault began.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX", false, {55, true, true}},
      // Unfinished.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", false, {41, false, false}},
      {"HTTP/1.1 200 OK\r\nContent-Le", false, {}},
  };
  for (const response_case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const response_end whole = read_response(c.bytes, c.head, {});
    EXPECT_EQ(whole, c.end) << whole.length << " " << whole.done << " " << whole.faulty;
    for (std::size_t i = 0; i <= c.bytes.size(); ++i) {
      ASSERT_EQ(read_response(c.bytes, c.head, {i}), c.end) << "cut at " << i;
      for (std::size_t j = i; j <= c.bytes.size(); j += 7)
        ASSERT_EQ(read_response(c.bytes, c.head, {i, j}), c.end) << "cut at " << i << ", " << j;
    }
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(read_response(c.bytes, c.head, every), c.end) << "byte by byte";
  }
}

}  // namespace
}  // namespace mordane
