// rules/blocklist.cc: reading the lines of a blocklist: hosts-file lines,
// bare domains and the domain rules of ad-block lists.
#include "rules/blocklist.h"

#include <cerrno>
#include <cstdint>

#include "http/parsers.h"

namespace mordane {

namespace {

bool list_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && list_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && list_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The addresses hosts files send blocked names to.
bool sink_address(std::string_view field) {
  return field == "0.0.0.0" || field == "127.0.0.1" || field == "::" || field == "::1";
}

// The names a system hosts file gives the machine and its networks.
bool own_machine_name(std::string_view lowered) {
  return lowered == "localhost" || lowered == "localhost.localdomain" ||
         lowered == "broadcasthost" || lowered == "local" ||
         (lowered.starts_with("ip6-") && lowered.find('.') == std::string_view::npos);
}

}  // namespace

std::optional<std::string> list_domain(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::size_t longest_name = 253;
  constexpr std::size_t longest_label = 63;
  if (name.empty() || name.size() > longest_name) return std::nullopt;
  std::string domain;
  domain.reserve(name.size());
  std::size_t label = 0;
  std::size_t labels = 1;
  bool numeric_label = true;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return std::nullopt;  // an empty label
      label = 0;
      numeric_label = true;
      ++labels;
      domain += c;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter && c != '-' && c != '_') return std::nullopt;
    if (++label > longest_label) return std::nullopt;
    if (!digit) numeric_label = false;
    domain += static_cast<char>(fold_case(c));
  }
  // One label would take a whole top-level domain; a numeric last label is
  // an address, not a name.
  if (label == 0 || labels < 2 || numeric_label) return std::nullopt;
  if (own_machine_name(domain)) return std::nullopt;
  // A spelling the connect reads as an address ("127.0.0x1", "0x7f.1") is one
  // too: requests for it are compared as their dotted quad.
  if (numeric_address(domain)) return std::nullopt;
  return domain;
}

blocklist_line read_blocklist_line(std::string_view line) {
  blocklist_line result;
  line = as_c_text(line);
  line = line.substr(0, line.find_first_of("\r\n"));
  // "#" starts a comment at the start of the line or after a blank; inside
  // a word it belongs to a cosmetic rule ("example.com##.ad"), which is
  // skipped whole.
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line[i] == '#' && (i == 0 || list_blank(line[i - 1]))) {
      line = line.substr(0, i);
      break;
    }
  line = trim_blanks(line);
  if (line.empty() || line.front() == '!') {
    result.kind = blocklist_line_kind::comment;
    return result;
  }

  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at < line.size();) {
    if (list_blank(line[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < line.size() && !list_blank(line[end])) ++end;
    fields.push_back(line.substr(at, end - at));
    at = end;
  }

  if (sink_address(fields.front())) {
    // A hosts line: every acceptable name after the address is taken; an
    // address alone, or only the machine's own names, give nothing.
    for (std::size_t i = 1; i < fields.size(); ++i)
      if (std::optional<std::string> domain = list_domain(fields[i]))
        result.domains.push_back(std::move(*domain));
    result.kind = result.domains.empty() ? blocklist_line_kind::skipped : blocklist_line_kind::taken;
    return result;
  }
  if (fields.size() != 1) return result;  // skipped

  std::string_view word = fields.front();
  const bool exception = word.starts_with("@@");
  if (exception) word.remove_prefix(2);
  std::optional<std::string> domain;
  if (word.starts_with("||")) {
    // "||DOMAIN^", nothing after the "^" but "$" options, which are ignored.
    word.remove_prefix(2);
    const std::size_t caret = word.find('^');
    if (caret == std::string_view::npos) return result;
    const std::string_view after = word.substr(caret + 1);
    if (!after.empty() && after.front() != '$') return result;
    domain = list_domain(word.substr(0, caret));
  } else if (!exception) {
    domain = list_domain(word);  // a bare domain
  }
  if (!domain) return result;
  result.kind = exception ? blocklist_line_kind::exception : blocklist_line_kind::taken;
  result.domains.push_back(std::move(*domain));
  return result;
}

line_outcome add_blocklist_line(rule_file& version, std::string_view line) {
  line = as_c_text(line);
  list_line(version, line);
  rule_file::list_counts& counts = version.counts;
  const bool line_ends = line.ends_with('\n');
  if (counts.in_long_line) {
    // A further piece of a line already skipped.
    if (line_ends) counts.in_long_line = false;
    return line_outcome::skipped;
  }
  if (!line_ends && line.size() + 1 >= static_cast<std::size_t>(line_buffer_size)) {
    counts.in_long_line = true;
    ++counts.skipped;
    return line_outcome::skipped;
  }
  const blocklist_line read = read_blocklist_line(line);
  if (read.kind == blocklist_line_kind::comment) return line_outcome::skipped;
  if (read.kind == blocklist_line_kind::skipped) {
    ++counts.skipped;
    return line_outcome::skipped;
  }
  const int denies = read.kind == blocklist_line_kind::exception ? 0 : 1;
  for (const std::string& domain : read.domains) {
    block_rule rule;
    rule.denies = denies;
    rule.line = version.lines_read;
    if (!store_pattern(version, domain, &rule.pattern)) return line_outcome::fatal;
    version.blocks.push_back(rule);
    ++counts.taken;
    if (denies == 0) ++counts.exceptions;
  }
  return line_outcome::added;
}

}  // namespace mordane
