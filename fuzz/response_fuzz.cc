// fuzz/response_fuzz.cc: where a server's response ends. The first byte says
// whether the request was a HEAD (bit 0), the second where the input is cut
// in two; the rest is what the server sends. It is read as the relay reads
// it: header lines through the input buffer, interim headers skipped, then
// the body through the framing its final header declares.
// Properties: the cut changes nothing (the length of the response, whether
// its end is known, whether a chunked body broke off); the response never
// claims more than was given; a response whose end is not known takes every
// byte; no body is read for a HEAD, 1xx, 204 or 304.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz/fuzz_support.h"
#include "http/body.h"
#include "http/parsers.h"

using mordane_fuzz::require;
using namespace mordane;

namespace {

struct outcome {
  std::size_t length = 0;
  bool header_ended = false;
  bool done = false;
  bool faulty = false;
  std::size_t header_length = 0;
  int status = 0;
  bool operator==(const outcome& o) const {
    return std::tie(length, header_ended, done, faulty, header_length, status) ==
           std::tie(o.length, o.header_ended, o.done, o.faulty, o.header_length, o.status);
  }
};

outcome read_response(std::string_view bytes, bool head, std::size_t cut) {
  conn_state conn;
  std::optional<body_framing> body;
  outcome got;
  std::size_t fed = 0;
  std::size_t taken = 0;
  for (const std::size_t end : {cut, bytes.size()}) {
    const std::string_view piece = bytes.substr(fed, end - fed);
    fed = end;
    if (body) {
      const std::size_t n = body_take(*body, piece);
      require(n <= piece.size());
      taken += n;
      continue;
    }
    iob_append(conn, piece.data(), static_cast<int>(piece.size()));
    for (;;) {
      std::string line;
      const line_result result = iob_next_line(conn, &line);
      if (result == line_result::need_more_data) break;
      if (result == line_result::line) {
        text_list_append(conn.header_list, line);
        continue;
      }
      const int status = response_status(conn.header_list);
      if (status >= 100 && status <= 199 && status != 101) {
        text_list_clear(conn.header_list);
        continue;
      }
      body = response_body_framing(conn.header_list, head);
      got.status = status;
      got.header_length = fed - iob_unread(conn);
      taken = body_take(*body, std::string_view(conn.iob.data).substr(conn.iob.next_unread));
      break;
    }
  }
  if (!body) return got;
  got.header_ended = true;
  got.length = got.header_length + taken;
  got.done = body_done(*body);
  got.faulty = body->kind == body_kind::chunked && body->phase == chunk_phase::failed;
  if (head || got.status == 204 || got.status == 304) require(body->kind == body_kind::none);
  if (body->kind == body_kind::until_close) require(got.length == bytes.size() && !got.done);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool head = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
  const outcome whole = read_response(bytes, head, bytes.size());
  require(whole.length <= bytes.size());
  require(read_response(bytes, head, cut) == whole);
  require(read_response(bytes, head, 0) == whole);
  if (whole.done && !whole.faulty) {
    // The response alone ends in the same place.
    require(read_response(bytes.substr(0, whole.length), head, std::min(cut, whole.length)) == whole);
  }
  return 0;
}
