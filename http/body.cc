// http/body.cc: request body framing and the chunked body reader.
#include "http/body.h"

#include <algorithm>
#include <string>

#include "http/encode.h"
#include "http/parsers.h"

namespace mordane {

namespace {

// Chunk sizes above this are refused: no upload comes near it, and the sum of
// size and position can never overflow.
constexpr std::uint64_t chunk_size_limit = std::uint64_t{1} << 56;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A control character other than tab: never part of an extension or a field value.
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool same_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return fold_case(x) == fold_case(y); });
}

// A Content-Length value: one or more comma-separated copies of one decimal
// number. nullopt when it is empty, holds anything else, or the copies differ.
std::optional<std::uint64_t> content_length_value(std::string_view value) {
  std::optional<std::uint64_t> found;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_blanks(value.substr(0, comma));
    if (item.empty() || item.size() > 18) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (found && *found != number) return std::nullopt;
    found = number;
    if (comma == std::string_view::npos) return found;
    value.remove_prefix(comma + 1);
  }
}

// The last coding named in a Transfer-Encoding value ("" when none).
std::string_view last_coding(std::string_view value) {
  const std::size_t comma = value.rfind(',');
  return trim_blanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

// One header field with its continuation lines joined to its value.
struct field {
  std::string_view name;  // as written before the colon
  std::string value;
};

}  // namespace

std::optional<body_framing> request_body_framing(const text_list& lines, std::size_t first) {
  std::vector<field> fields;
  for (std::size_t i = first; i < lines.items.size(); ++i) {
    if (!lines.items[i]) continue;
    const std::string_view line = *lines.items[i];
    if (is_continuation(line)) {
      if (!fields.empty()) fields.back().value += " " + std::string(trim_blanks(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      fields.push_back({});
      continue;
    }
    fields.push_back({line.substr(0, colon), std::string(line.substr(colon + 1))});
  }

  std::optional<std::uint64_t> length;
  bool has_length = false;
  std::string codings;
  bool has_coding = false;
  for (const field& f : fields) {
    const std::string_view name = trim_blanks(f.name);
    const bool is_length = same_nocase(name, "content-length");
    const bool is_coding = same_nocase(name, "transfer-encoding");
    if (!is_length && !is_coding) continue;
    // "Content-Length : 5" is no field to us, but could be one to a server.
    if (name.size() != f.name.size()) return std::nullopt;
    if (is_length) {
      const std::optional<std::uint64_t> value = content_length_value(f.value);
      if (!value || (has_length && *length != *value)) return std::nullopt;
      has_length = true;
      length = value;
    } else {
      if (has_coding) codings += ",";
      codings += f.value;
      has_coding = true;
    }
  }
  if (has_length && has_coding) return std::nullopt;
  body_framing framing;
  if (has_coding) {
    if (!same_nocase(last_coding(codings), "chunked")) return std::nullopt;
    framing.kind = body_kind::chunked;
  } else if (has_length) {
    framing.kind = body_kind::length;
    framing.left = *length;
  }
  return framing;
}

int response_status(const text_list& header) {
  if (header.items.empty() || !header.items.front()) return 0;
  const std::string_view line = *header.items.front();
  const std::size_t blank = line.find(' ');
  if (!line.starts_with("HTTP/") || blank == std::string_view::npos || line.size() < blank + 4)
    return 0;
  if (line.size() > blank + 4 && line[blank + 4] != ' ') return 0;
  int code = 0;
  for (std::size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

body_framing response_body_framing(const text_list& header, bool head_request) {
  const int status = response_status(header);
  body_framing framing;
  if (head_request || (status >= 100 && status <= 199) || status == 204 || status == 304)
    return framing;  // kind none
  // The same fields as for a request; what a request is refused for leaves a
  // response without a known end.
  const std::optional<body_framing> declared = request_body_framing(header, 1);
  if (!declared || declared->kind == body_kind::none) {
    framing.kind = body_kind::until_close;
    return framing;
  }
  return *declared;
}

bool body_done(const body_framing& framing) {
  switch (framing.kind) {
    case body_kind::none:
      return true;
    case body_kind::length:
      return framing.left == 0;
    case body_kind::chunked:
      return framing.phase == chunk_phase::done || framing.phase == chunk_phase::failed;
    case body_kind::until_close:
      return false;
  }
  return true;
}

bool body_failed(const body_framing& framing) {
  return framing.kind == body_kind::chunked && framing.phase == chunk_phase::failed;
}

namespace {

// The phase after byte c of a chunked body in any phase but data, done and
// failed, each of which reads one byte at a time; failed when c breaks the
// framing.
chunk_phase next_phase(body_framing& framing, char c) {
  switch (framing.phase) {
    case chunk_phase::size: {
      if (is_hex_digit(c)) {
        framing.chunk_left =
            framing.chunk_left * 16 + static_cast<std::uint64_t>(hex_digit_value(c));
        if (framing.chunk_left > chunk_size_limit) return chunk_phase::failed;
        ++framing.size_digits;
        return chunk_phase::size;
      }
      if (framing.size_digits == 0) return chunk_phase::failed;
      if (is_blank(c)) return chunk_phase::size_blank;
      if (c == ';') return chunk_phase::extension;
      if (c == '\r') return chunk_phase::size_lf;
      return chunk_phase::failed;
    }
    case chunk_phase::size_blank:
      if (c == ';') return chunk_phase::extension;
      if (c == '\r') return chunk_phase::size_lf;
      return is_blank(c) ? chunk_phase::size_blank : chunk_phase::failed;
    case chunk_phase::extension:
      if (c == '\r') return chunk_phase::size_lf;
      return is_control(c) ? chunk_phase::failed : chunk_phase::extension;
    case chunk_phase::size_lf:
      if (c != '\n') return chunk_phase::failed;
      framing.size_digits = 0;
      return framing.chunk_left == 0 ? chunk_phase::trailer_start : chunk_phase::data;
    case chunk_phase::data_cr:
      return c == '\r' ? chunk_phase::data_lf : chunk_phase::failed;
    case chunk_phase::data_lf:
      return c == '\n' ? chunk_phase::size : chunk_phase::failed;
    case chunk_phase::trailer_start:
      if (c == '\r') return chunk_phase::end_lf;
      return is_token_char(c) ? chunk_phase::trailer_name : chunk_phase::failed;
    case chunk_phase::trailer_name:
      if (c == ':') return chunk_phase::trailer_value;
      return is_token_char(c) ? chunk_phase::trailer_name : chunk_phase::failed;
    case chunk_phase::trailer_value:
      if (c == '\r') return chunk_phase::trailer_lf;
      return is_control(c) ? chunk_phase::failed : chunk_phase::trailer_value;
    case chunk_phase::trailer_lf:
      return c == '\n' ? chunk_phase::trailer_start : chunk_phase::failed;
    case chunk_phase::end_lf:
      return c == '\n' ? chunk_phase::done : chunk_phase::failed;
    case chunk_phase::data:
    case chunk_phase::done:
    case chunk_phase::failed:
      break;
  }
  return framing.phase;
}

// body_take for a chunked body: each step looks at one byte, except that
// chunk data is taken in one piece.
std::size_t take_chunked(body_framing& framing, std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (framing.phase == chunk_phase::done || framing.phase == chunk_phase::failed) return at;
    if (framing.phase == chunk_phase::data) {
      const std::size_t taken = static_cast<std::size_t>(
          std::min<std::uint64_t>(framing.chunk_left, bytes.size() - at));
      framing.chunk_left -= taken;
      at += taken;
      if (framing.chunk_left == 0) framing.phase = chunk_phase::data_cr;
      continue;
    }
    framing.phase = next_phase(framing, bytes[at]);
    if (framing.phase == chunk_phase::failed) return at;
    ++at;
    if (framing.phase == chunk_phase::done) return at;
  }
  return at;
}

}  // namespace

std::size_t body_take(body_framing& framing, std::string_view bytes) {
  switch (framing.kind) {
    case body_kind::none:
      return 0;
    case body_kind::until_close:
      return bytes.size();
    case body_kind::length: {
      const std::size_t taken =
          static_cast<std::size_t>(std::min<std::uint64_t>(framing.left, bytes.size()));
      framing.left -= taken;
      return taken;
    }
    case body_kind::chunked:
      break;
  }
  return take_chunked(framing, bytes);
}

}  // namespace mordane
