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
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz/fuzz_support.h"
#include "http/body.h"
#include "http/parsers.h"
#include "tests/support/response_reader.h"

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
  const support::response_read read = support::read_response_in_pieces(bytes, head, {cut});
  require(!read.overran);
  outcome got = {.length = read.length, .header_ended = read.header_ended, .done = read.done,
                 .faulty = read.faulty, .header_length = read.header_length, .status = read.status};
  if (!read.header_ended) return got;
  if (head || got.status == 204 || got.status == 304) require(read.kind == body_kind::none);
  if (read.kind == body_kind::until_close) require(got.length == bytes.size() && !got.done);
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
