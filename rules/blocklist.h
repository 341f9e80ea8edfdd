// rules/blocklist.h: the lines of a blocklist (hosts files, domain lists and
// the domain rules of ad-block lists), kept as block rules.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/loaders.h"
#include "rules/store.h"

namespace mordane {

// A blocklist line: a hosts-file line ("0.0.0.0 ads.example other.example"),
// a domain rule of ad-block lists ("||ads.example^", "$" options ignored;
// "@@||ads.example^" lets the domain through), a bare domain, a comment ("#"
// at the start or after a blank, "!" at the start) or a blank line. Any
// other line is skipped.
enum class blocklist_line_kind { comment, taken, exception, skipped };
struct blocklist_line {
  blocklist_line_kind kind = blocklist_line_kind::skipped;
  // taken and exception: the domains, lower case, without a trailing dot.
  std::vector<std::string> domains;
};
// Reads one line (its line end, CR LF or LF, may be included).
blocklist_line read_blocklist_line(std::string_view line);
// The domain a list names, lower-cased and without its trailing dot, or
// nullopt: it must be two or more labels of letters, digits, "-" and "_"
// (63 bytes at most each, 253 in all) whose last label is not a number, and
// not one of the names a system hosts file gives the machine itself
// (localhost, localhost.localdomain, broadcasthost, local, ip6-*).
std::optional<std::string> list_domain(std::string_view name);
// Lists the line, then adds one block rule per domain it names. A line too
// long for one read comes in pieces: the whole line is skipped. A last line
// without its line end is read like any other.
line_outcome add_blocklist_line(rule_file& version, std::string_view line);

}  // namespace mordane
