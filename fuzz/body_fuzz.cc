// fuzz/body_fuzz.cc: the request body reader. The first byte chooses the
// framing (odd: chunked, even: a length of the next two bytes), the second
// where the input is cut in two; the rest is the bytes the browser sends,
// and, read as header lines, the header whose framing is asked for.
// Properties: the cut changes nothing (the bytes taken and whether the body
// is done); no more is taken than given; once something is left over the
// body is done and takes nothing more; a failed body is done; a chunked body
// that ended well ends in CR LF and is taken whole when given alone; the
// bytes up to the first line end, as the one trailer line behind a last
// chunk, end the body well exactly when they are a field line (a name of
// token characters, its colon, a value without control characters but tab).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "http/body.h"

using mordane_fuzz::require;
using namespace mordane;

namespace {

std::pair<std::size_t, bool> feed(body_framing framing, std::string_view bytes, std::size_t cut) {
  std::size_t taken = 0;
  for (const std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    const std::size_t n = body_take(framing, piece);
    require(n <= piece.size());
    if (n < piece.size()) require(body_done(framing));
    taken += n;
  }
  require(body_take(framing, bytes.substr(taken)) == 0 || !body_done(framing));
  return {taken, body_done(framing)};
}

// A trailer field line as RFC 9110 spells it, written out here rather than
// taken from the module under test.
bool spelled_as_field(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const bool control = (c < 0x20 && c != '\t') || c == 0x7f;
    if (i > colon) {
      if (control) return false;
    } else if (i < colon && (control || c <= 0x20 || c >= 0x7f ||
                             std::string_view("\"(),/:;<=>?@[\\]{}").find(line[i]) !=
                                 std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  body_framing framing;
  if (data[0] & 1) {
    framing.kind = body_kind::chunked;
  } else {
    framing.kind = body_kind::length;
    framing.left = static_cast<std::uint64_t>(data[1]) << 8 | data[2];
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::size_t cut = bytes.empty() ? 0 : data[3] % (bytes.size() + 1);

  const auto whole = feed(framing, bytes, bytes.size());
  require(feed(framing, bytes, cut) == whole);
  body_framing again = framing;
  const std::size_t taken = body_take(again, bytes);
  require(taken == whole.first);
  if (body_failed(again)) require(body_done(again));
  if (framing.kind == body_kind::chunked && again.phase == chunk_phase::done) {
    const std::string_view body = bytes.substr(0, taken);
    require(body.size() >= 5 && body.ends_with("\r\n"));
    body_framing alone = framing;
    require(body_take(alone, body) == body.size() && alone.phase == chunk_phase::done);
  }

  const std::string_view line = bytes.substr(0, bytes.find_first_of("\r\n"));
  if (!line.empty()) {
    const std::string trailer = "0\r\n" + std::string(line) + "\r\n\r\n";
    body_framing last_chunk;
    last_chunk.kind = body_kind::chunked;
    const std::size_t trailer_taken = body_take(last_chunk, trailer);
    require(last_chunk.phase == chunk_phase::done || body_failed(last_chunk));
    require((last_chunk.phase == chunk_phase::done) == spelled_as_field(line));
    if (!body_failed(last_chunk)) require(trailer_taken == trailer.size());
  }

  text_list lines;
  for (std::size_t at = 0; at <= bytes.size();) {
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    text_list_append(lines, bytes.substr(at, end - at));
    at = end + 1;
  }
  const std::optional<body_framing> declared = request_body_framing(lines);
  if (declared) require(declared->kind != body_kind::until_close);
  return 0;
}
