// fuzz/explain_fuzz.cc: the explanation of a URL and the line numbers beneath
// it. The input's first line is a URL, its second a referrer, the rest the
// lines of a rule file, read by each format as a loader reads them.
// Properties: every rule names a line that was read, and the version gives
// back that line's text as it was read (less its line end); the explanation
// has its five lines in order (and a note for an https site not inspected),
// each naming a line of the file or "default" or "not reached"; the request
// line read from the URL is one line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "filters/explain.h"
#include "filters/filters.h"
#include "fuzz/fuzz_support.h"
#include "rules/loaders.h"

using mordane_fuzz::compiles_in_reason;
using mordane_fuzz::require;
using namespace mordane;

namespace {

// The read buffer of the loaders.
constexpr std::size_t read_size = mordane::line_buffer_size;

// The line as the listing keeps it: a C text, up to its first CR or LF.
std::string read_back(std::string_view piece) {
  piece = piece.substr(0, piece.find('\0'));
  return std::string(piece.substr(0, piece.find_first_of("\r\n")));
}

std::string_view next_line(std::string_view* input) {
  const std::size_t end = input->find('\n');
  const std::string_view line = input->substr(0, end);
  input->remove_prefix(end == std::string_view::npos ? input->size() : end + 1);
  return line;
}

template <typename Rule>
void check_lines(const rule_file& version, const rule_vector<Rule>& rules,
                 const std::vector<std::string_view>& pieces) {
  std::uint32_t previous = 0;
  for (const Rule& rule : rules) {
    require(rule.line >= 1 && rule.line <= version.lines_read && rule.line >= previous);
    previous = rule.line;
    const std::optional<std::string> text = listed_line(version, rule.line);
    require(text.has_value());
    require(*text == read_back(pieces[rule.line - 1]));
  }
}

void check_explanation(const std::string& request_line, const std::optional<std::string>& referrer,
                       const conn_state& conn) {
  std::vector<std::string> lines = explain_request(request_line, referrer, conn);
  // An https URL of a site not inspected is explained as its CONNECT, with a
  // note after the answer that nothing inside the tunnel is seen.
  if (!lines.empty() && lines.back().starts_with("note     ")) lines.pop_back();
  require(lines.size() == 5);
  const char* const words[] = {"route    ", "cookies  ", "block    ", "trust    ", "answer   "};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    require(lines[i].starts_with(words[i]));
    if (i == 4) continue;
    const std::string_view rest = std::string_view(lines[i]).substr(9);
    require(rest == "not reached" || rest.starts_with("default  -> ") || rest.starts_with("?:"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_stream = mordane_fuzz::discard_stream();
  stderr = mordane_fuzz::discard_stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!compiles_in_reason(input)) return 0;
  const std::string url(next_line(&input));
  const std::string referrer_text(next_line(&input));
  const std::optional<std::string> referrer =
      referrer_text.empty() ? std::nullopt : std::optional<std::string>(referrer_text);
  const std::string request_line = explained_request_line(url);
  require(!request_line.empty());

  const std::vector<std::string_view> pieces =
      mordane_fuzz::read_like_fgets(input, read_size);
  auto read = [&](line_outcome (*add)(rule_file&, std::string_view)) {
    auto version = std::make_shared<rule_file>();
    for (const std::string_view piece : pieces)
      if (add(*version, piece) == line_outcome::fatal) break;
    require(version->lines_read <= pieces.size());
    index_rules(*version);
    return version;
  };
  conn_state conn;
  const auto blocks = read(add_block_line);
  const auto cookies = read(add_cookie_line);
  const auto trusts = read(add_trust_line);
  const auto forwards = read(add_forward_line);
  check_lines(*blocks, blocks->blocks, pieces);
  check_lines(*cookies, cookies->cookies, pieces);
  check_lines(*trusts, trusts->trusts, pieces);
  check_lines(*forwards, forwards->forwards, pieces);
  conn.block_rules = blocks;
  conn.cookie_rules = cookies;
  conn.trust_rules = trusts;
  conn.forward_rules = forwards;
  // The files are not configured, so no line can name its file: "?".
  check_explanation(request_line, referrer, conn);
  return 0;
}
