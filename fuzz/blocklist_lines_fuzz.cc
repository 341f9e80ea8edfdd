// fuzz/blocklist_lines_fuzz.cc: the line format of the blocklists. The input
// is read as one line and then as the pieces a loader reads from a file
// holding it; the domains taken are indexed and asked for.
// Properties: a line yields domains only when it is taken or an exception
// (an exception names one); every domain is one list_domain accepts as it
// stands (lower case, two labels or more, no trailing dot); every piece
// lengthens the listing and adds exactly the domains its line names; the
// counts agree with the rules; a request for a listed domain is blocked
// unless the list holds an exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filters/filters.h"
#include "fuzz/fuzz_support.h"
#include "http/parsers.h"
#include "rules/blocklist.h"
#include "rules/loaders.h"

using mordane_fuzz::require;
using namespace mordane;

namespace {

// The read buffer of the loaders.
constexpr std::size_t read_size = mordane::line_buffer_size;

void check_domain(const std::string& domain) {
  require(!domain.empty() && domain.size() <= 253);
  require(domain.find('.') != std::string::npos && domain.back() != '.' && domain.front() != '.');
  for (const char c : domain)
    require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.');
  const std::optional<std::string> again = list_domain(domain);
  require(again.has_value() && *again == domain);
}

void check_read(std::string_view line) {
  const blocklist_line read = read_blocklist_line(line);
  switch (read.kind) {
    case blocklist_line_kind::comment:
    case blocklist_line_kind::skipped:
      require(read.domains.empty());
      break;
    case blocklist_line_kind::exception:
      require(read.domains.size() == 1);
      break;
    case blocklist_line_kind::taken:
      require(!read.domains.empty());
      break;
  }
  for (const std::string& domain : read.domains) check_domain(domain);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_stream = mordane_fuzz::discard_stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_read(input);
  const std::vector<std::string_view> pieces = mordane_fuzz::read_like_fgets(input, read_size);
  auto version = std::make_shared<rule_file>();
  for (const std::string_view piece : pieces) {
    check_read(piece);
    const std::size_t listed = version->listing.size();
    const std::size_t rules = version->blocks.size();
    const bool continuing = version->counts.in_long_line;
    const line_outcome outcome = add_blocklist_line(*version, piece);
    require(outcome != line_outcome::fatal);
    require(version->listing.size() > listed);
    const std::size_t added = version->blocks.size() - rules;
    if (outcome == line_outcome::added) {
      require(!continuing && added > 0);
      require(added == read_blocklist_line(piece).domains.size());
    } else {
      require(added == 0);
    }
  }
  std::size_t exceptions = 0;
  for (const block_rule& rule : version->blocks) {
    require(rule.denies == 0 || rule.denies == 1);
    exceptions += rule.denies == 0 ? 1 : 0;
    const std::string_view text = stored_text(*version, rule.pattern);
    check_domain(std::string(text));
    require(stored_domain(*version, rule.pattern) == text && !stored_path(*version, rule.pattern));
    require(rule.pattern.port_number == 0 && rule.pattern.expression == -1);
  }
  require(version->counts.taken == version->blocks.size());
  require(version->counts.exceptions == exceptions);
  require(version->counts.skipped <= pieces.size());

  index_rules(*version);
  const rule_index* index = index_of(*version, rule_kind::blocks);
  require(version->blocks.empty() || (index != nullptr && index->aside_count == 0));
  conn_state conn;
  conn.block_lists = {version};
  for (const block_rule& rule : version->blocks) {
    const std::string domain(stored_text(*version, rule.pattern));
    for (const std::string& host : {domain, "www." + domain}) {
      request_info req;
      parse_request_line("GET http://" + host + "/ HTTP/1.0", req);
      require(req.full_line.has_value());
      const bool blocked = check_block_rules(req, conn).has_value();
      if (exceptions == 0) require(blocked);
      if (rule.denies == 0) require(!blocked);
    }
  }
  return 0;
}
