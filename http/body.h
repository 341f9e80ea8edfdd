// http/body.h: where a request or response body ends. The framing a header
// declares (Content-Length, chunked transfer coding, no body, or the sender's
// close), and a small state machine that finds the end of the body in bytes
// that arrive in pieces of any size, so that exactly the body is passed on
// and what comes behind it is known to be the next message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/records.h"

namespace mordane {

enum class body_kind {
  none,         // no body: nothing passes
  length,       // Content-Length bytes
  chunked,      // chunks through the last one and the trailer
  until_close,  // everything until end of stream (a tunnel, a response
                // ended by the server's close or whose end cannot be told)
};

// Where the chunked reader stands: in a chunk's size line, its data, the line
// end behind the data, the trailer, or done.
enum class chunk_phase {
  size,          // hex digits of the chunk size
  size_blank,    // blanks after the digits, before ";" or the line end
  extension,     // ";..." up to the line end (no control character)
  size_lf,       // CR seen, LF due
  data,          // chunk_left bytes of data
  data_cr,       // CR due behind the data
  data_lf,       // LF due behind the data
  trailer_start, // start of a trailer line (CR here: the final empty line)
  trailer_name,  // inside a trailer field's name, up to its colon
  trailer_value, // inside a trailer field's value
  trailer_lf,    // CR seen inside the trailer, LF due
  end_lf,        // CR of the final empty line seen, LF due
  done,
  failed,        // not a chunked body: the body ends where the fault began
};
// A chunked body's faults: a size that is no hex number (or past any upload),
// a line end other than CR LF, data longer than its size, a control character
// in an extension, and a trailer line other than a field line ("name: value",
// a name of token characters, a value without control characters but tab).

struct body_framing {
  body_kind kind = body_kind::none;
  std::uint64_t left = 0;  // length: bytes still due
  chunk_phase phase = chunk_phase::size;
  std::uint64_t chunk_left = 0;  // chunked: data bytes of the current chunk still due
  int size_digits = 0;           // chunked: digits of the size line read so far
};

// The framing of a request whose header lines (without the request line) are
// given, continuation lines included. nullopt when the length cannot be told
// for sure: Content-Length together with Transfer-Encoding, Content-Length
// values that differ or do not parse, a transfer coding that does not end in
// chunked, or either name written with blanks before its colon.
std::optional<body_framing> request_body_framing(const text_list& lines, std::size_t first = 0);

// The status of a response header's first line ("HTTP/1.1 204 No Content"),
// or 0 when the first line is not a status line.
int response_status(const text_list& header);

// How the body of a final response ends, from its header (the status line
// first) and whether the request was a HEAD: no body for a HEAD, 1xx, 204 and
// 304; chunked when the transfer coding ends in chunked; Content-Length
// bytes; until_close when the server's close ends it, or when its end cannot
// be told (both headers, lengths that differ or do not parse, a transfer
// coding not ending in chunked, either name with blanks before its colon).
body_framing response_body_framing(const text_list& header, bool head_request);

// How many of the leading bytes belong to the body; the framing moves past
// them. Once the body has ended (or a chunked body turned out malformed) it
// takes nothing more.
std::size_t body_take(body_framing& framing, std::string_view bytes);
// True once nothing more belongs to the body.
bool body_done(const body_framing& framing);
// True once a chunked body broke its framing: the body is done, and where the
// request ends cannot be told.
bool body_failed(const body_framing& framing);

}  // namespace mordane
