// tests/support/response_reader.h: where a server's response ends when its
// bytes come in pieces, read as the relay reads them: header lines through the
// input buffer (interim headers skipped), then the body through the framing
// its final header declares. For the framing's unit tests and fuzz target.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/parsers.h"

namespace mordane::support {

struct response_read {
  bool header_ended = false;      // the final header came whole
  int status = 0;                 // of the final header
  std::size_t header_length = 0;  // bytes up to the end of the final header
  std::size_t length = 0;         // bytes that belong to the response
  bool done = false;              // its end is known
  bool faulty = false;            // a chunked body broke off
  bool overran = false;           // the framing took more than a piece held
  body_kind kind = body_kind::none;
};

// The response in bytes cut at the offsets of cuts (ascending, each at most
// bytes.size()), head when it answers a HEAD.
inline response_read read_response_in_pieces(std::string_view bytes, bool head,
                                             const std::vector<std::size_t>& cuts) {
  conn_state conn;
  std::optional<body_framing> body;
  response_read got;
  std::size_t fed = 0;
  std::size_t taken = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (const std::size_t end : ends) {
    const std::string_view piece = bytes.substr(fed, end - fed);
    fed = end;
    if (body) {
      const std::size_t n = body_take(*body, piece);
      got.overran = got.overran || n > piece.size();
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
  got.kind = body->kind;
  return got;
}

}  // namespace mordane::support
