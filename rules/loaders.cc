// rules/loaders.cc: URL patterns, the line formats of the block, cookie, trust,
// forward files and blocklists, and their versioned loading and reloading.
#include "rules/loaders.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "http/encode.h"
#include "http/parsers.h"
#include "http/ssplit.h"
#include "rules/blocklist.h"

namespace mordane {

namespace {

constexpr int highest_port = 65535;

// What follows each line of a file in its listing; the lines are escaped,
// so a line's own text never holds it.
constexpr std::string_view listing_line_end = "<br>";

struct file_close {
  void operator()(FILE* file) const { fclose(file); }
};
using file_stream = std::unique_ptr<FILE, file_close>;


// The lower-cased parts of a domain, or false when the splitter refuses it.
// The capacity covers every part a text of that length can hold, so a domain
// of thousands of dots is split like any other.
bool split_domain_parts(std::string_view domain, std::vector<std::string>* parts) {
  domain = as_c_text(domain);
  const std::string lowered = lower_ascii(domain);
  std::vector<std::string_view> fields;
  const std::size_t room = lowered.size() + 1;
  const int capacity = room > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(room);
  if (ssplit(lowered, ".", &fields, capacity, true, true) < 0) return false;
  parts->assign(fields.begin(), fields.end());
  return true;
}

// A pattern whose domain is an IPv6 address in brackets, with that address in
// the form requests are compared in (RFC 5952: "[2001:DB8:0::1]" is
// "[2001:db8::1]", and "[::ffff:127.0.0.1]" is 127.0.0.1); any other
// pattern as it is.
std::string with_canonical_address(std::string_view text) {
  if (!text.starts_with('[')) return std::string(text);
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos || close > text.find('/')) return std::string(text);
  const std::optional<net_address> address = numeric_address(text.substr(0, close + 1));
  if (!address) return std::string(text);
  return host_text(*address) + std::string(text.substr(close + 1));
}

}  // namespace

// ---- URL patterns -------------------------------------------------------------

url_pattern split_domain(std::string_view domain) {
  url_pattern pattern;
  if (!split_domain_parts(domain, &pattern.domain_parts)) pattern.domain_parts.clear();
  return pattern;
}

bool parse_url_pattern(std::string_view written, url_pattern* pattern) {
  const std::string canonical = with_canonical_address(as_c_text(written));
  const std::string_view text = canonical;
  pattern->pattern_text = canonical;
  std::string_view rest = text;

  const std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    pattern->path_text = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
    pattern->path_regex = compile_path(*pattern->path_text, pattern->pattern_text, true);
    if (!pattern->path_regex) {
      errno = EINVAL;
      return false;
    }
  } else {
    pattern->path_text.reset();
    pattern->path_regex.reset();
  }

  pattern->port_number = 0;
  const std::size_t colon = port_colon(rest);
  if (colon != std::string_view::npos) {
    pattern->port_number = read_decimal(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
  }
  pattern->domain_text = std::string(rest);
  if (!split_domain_parts(rest, &pattern->domain_parts)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// ---- the listing ------------------------------------------------------------------

namespace {

// A piece read that filled the whole read buffer without its line end: the
// line goes on in the next piece (only a blocklist reads past one).
bool piece_continues(std::string_view piece) {
  return piece.size() + 1 >= static_cast<std::size_t>(line_buffer_size) && !piece.ends_with('\n');
}

// The listing's escapes undone: the four characters a page gives a meaning.
std::string html_unescape(std::string_view escaped) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&quot;", '"'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&lt;", '<'}};
  std::string text;
  text.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto* entity = std::find_if(std::begin(entities), std::end(entities), [&](const auto& e) {
      return escaped.substr(i, e.first.size()) == e.first;
    });
    if (escaped[i] == '&' && entity != std::end(entities)) {
      text += entity->second;
      i += entity->first.size() - 1;
    } else {
      text += escaped[i];
    }
  }
  return text;
}

}  // namespace

void list_line(rule_file& version, std::string_view line) {
  version.listing += html_escape(line);
  version.listing += listing_line_end;
  if (!version.line_continues && version.lines_read < UINT32_MAX) ++version.lines_read;
  version.line_continues = piece_continues(line);
}

std::optional<std::string> listed_line(const rule_file& version, std::uint32_t line) {
  if (line == 0 || line > version.lines_read) return std::nullopt;
  const std::string_view listing(version.listing);
  // The lines follow the heading and its "<pre>" (a line's own "<" is
  // escaped); a version built line by line has no heading.
  std::size_t at = listing.find("<pre>");
  at = at == std::string_view::npos ? 0 : at + 5;
  // The pieces of the listing, each unescaped, counted as list_line counted
  // them as they were read.
  std::string text;
  std::uint32_t number = 0;
  bool continues = false;
  for (;;) {
    const std::size_t end = listing.find(listing_line_end, at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view escaped = listing.substr(at, end - at);
    at = end + listing_line_end.size();
    // A piece shorter than a full read once escaped is shorter unescaped too:
    // it ends its line, and a line before the one asked for needs no more.
    if (number + 1 < line && !continues && escaped.size() + 1 < std::size_t{line_buffer_size}) {
      ++number;
      continue;
    }
    const std::string piece = html_unescape(escaped);
    if (!continues) {
      ++number;
      text.clear();
    }
    continues = piece_continues(piece);
    if (number < line) continue;
    text += piece;
    if (!continues) break;
  }
  // The line as read, less its line end.
  text.resize(std::min(text.size(), text.find_first_of("\r\n")));
  return text;
}

url_pattern unpack_pattern(const rule_file& version, const stored_pattern& pattern) {
  url_pattern unpacked;
  parse_url_pattern(stored_text(version, pattern), &unpacked);
  return unpacked;
}

// ---- line formats ------------------------------------------------------------

namespace {

// The line up to its first CR or LF and then up to its first "#"; nullopt
// with errno EINVAL when it has no line end (the last line of a file without
// one, or a piece of a line too long for one read).
std::optional<std::string_view> cut_line(std::string_view line) {
  const std::size_t end = line.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  line = line.substr(0, end);
  return line.substr(0, line.find('#'));
}

// Patterns of the block, cookie and trust files are written without blanks:
// any blank inside one is ignored.
std::string without_blanks(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text)
    if (c != ' ' && (c < '\t' || c > '\r')) kept += c;
  return kept;
}

// Listing, line end, comment and blanks: what the block, cookie and trust
// files share before their prefix characters. nullopt: the line is fatal.
std::optional<std::string> prepare_line(rule_file& version, std::string_view line) {
  line = as_c_text(line);
  list_line(version, line);
  const std::optional<std::string_view> cut = cut_line(line);
  if (!cut) return std::nullopt;
  return without_blanks(*cut);
}

// Removes the first character of text when it is prefix.
bool take_prefix(std::string_view* text, char prefix) {
  if (text->empty() || text->front() != prefix) return false;
  text->remove_prefix(1);
  return true;
}

// A path without any character that an extended expression reads as an
// operator matches exactly the request paths that begin with it, letters
// compared without regard to case (the proxy runs in the C locale, where
// only A to Z and a to z have a case). Such a path needs no expression.
bool plain_path(std::string_view path) {
  return path.find_first_of(expression_operators) == std::string_view::npos;
}

// What the first character of a cookiefile line lets through; the row whose
// prefix is NUL stands for a line without one of them.
struct cookie_prefix {
  char prefix;
  int send_ok;
  int accept_ok;
};
constexpr cookie_prefix cookie_prefixes[] = {
    {.prefix = '>', .send_ok = 1, .accept_ok = 0},  // send only
    {.prefix = '<', .send_ok = 0, .accept_ok = 1},  // accept only
    {.prefix = '~', .send_ok = 0, .accept_ok = 0},  // neither
    {.prefix = '\0', .send_ok = 1, .accept_ok = 1},  // no prefix: both
};

// The position of route among version.routes, added when it is new. Lines
// of a forwardfile mostly repeat a few routes; a route is looked for among
// the most recent distinct ones only, so a file of thousands of different
// routes still loads in linear time.
std::uint32_t route_number(rule_file& version, gateway_proto&& route) {
  constexpr std::size_t recent = 64;
  auto same = [&route](const gateway_proto& known) {
    return known.proto_name == route.proto_name && known.connect_op == route.connect_op &&
           known.socks_version == route.socks_version && known.socks_host == route.socks_host &&
           known.socks_port == route.socks_port && known.parent_host == route.parent_host &&
           known.parent_port == route.parent_port;
  };
  const std::size_t count = version.routes.size();
  for (std::size_t i = count; i > 0 && count - i < recent; --i)
    if (same(version.routes[i - 1])) return static_cast<std::uint32_t>(i - 1);
  version.routes.push_back(std::move(route));
  return static_cast<std::uint32_t>(count);
}

// A host name (or an IPv6 address in brackets), and an optional port after
// its ":", of a forwardfile field; the port stays as it was when none is written.
void set_host_and_port(std::string_view field, std::optional<std::string>* host, int* port) {
  const std::size_t colon = port_colon(field);
  *host = std::string(field.substr(0, colon));
  if (colon != std::string_view::npos) *port = read_decimal(field.substr(colon + 1));
}

// The route a forwardfile line names, or nullopt with errno EINVAL: a
// protocol the gateway table does not know (letter case counts), or a port
// that cannot be connected to.
std::optional<gateway_proto> route_of(std::string_view parent, std::string_view protocol,
                                      std::string_view socks) {
  const gateway_proto* row = gateway_table;
  while (row->proto_name != nullptr && protocol != row->proto_name) ++row;
  if (row->proto_name == nullptr) {
    errno = EINVAL;
    return std::nullopt;
  }
  gateway_proto route = *row;
  if (socks != ".") {
    // The SOCKS rows bring port 1080; "direct" with a SOCKS server and no
    // port is refused here.
    set_host_and_port(socks, &route.socks_host, &route.socks_port);
    if (route.socks_port <= 0 || route.socks_port > highest_port) {
      errno = EINVAL;
      return std::nullopt;
    }
  }
  if (parent != ".") {
    set_host_and_port(parent, &route.parent_host, &route.parent_port);
    if (route.parent_port <= 0) route.parent_port = 8000;
    if (route.parent_port > highest_port) {
      errno = EINVAL;
      return std::nullopt;
    }
  }
  return route;
}

}  // namespace

bool store_pattern(rule_file& version, std::string_view written, stored_pattern* pattern) {
  const std::string canonical = with_canonical_address(as_c_text(written));
  const std::string_view text = canonical;
  if (version.texts.size() + text.size() + 1 > UINT32_MAX) {
    errno = ENOMEM;
    return false;
  }
  const std::size_t slash = text.find('/');
  std::string_view rest = text.substr(0, slash);
  pattern->path_at = static_cast<std::uint32_t>(rest.size());
  pattern->expression = -1;
  if (slash != std::string_view::npos && !plain_path(text.substr(slash))) {
    // Compiled once here for the error check; the processes that compare
    // requests with it compile it again when they need it.
    if (!compile_path(text.substr(slash), text, true)) {
      errno = EINVAL;
      return false;
    }
    pattern->expression = version.expression_count++;
  }
  pattern->port_number = 0;
  const std::size_t colon = port_colon(rest);
  if (colon != std::string_view::npos) {
    pattern->port_number = read_decimal(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
  }
  pattern->domain_len = static_cast<std::uint32_t>(rest.size());
  pattern->text_at = static_cast<std::uint32_t>(version.texts.size());
  pattern->text_len = static_cast<std::uint32_t>(text.size());
  version.texts.append(text);
  version.texts.push_back('\0');
  return true;
}

line_outcome add_block_line(rule_file& version, std::string_view line) {
  const std::optional<std::string> prepared = prepare_line(version, line);
  if (!prepared) return line_outcome::fatal;
  std::string_view text = *prepared;
  block_rule rule;
  rule.denies = take_prefix(&text, '~') ? 0 : 1;
  if (text.empty()) return line_outcome::skipped;
  if (!store_pattern(version, text, &rule.pattern)) return line_outcome::fatal;
  rule.line = version.lines_read;
  version.blocks.push_back(std::move(rule));
  return line_outcome::added;
}

line_outcome add_cookie_line(rule_file& version, std::string_view line) {
  const std::optional<std::string> prepared = prepare_line(version, line);
  if (!prepared) return line_outcome::fatal;
  std::string_view text = *prepared;
  // Only the first character is a prefix.
  const cookie_prefix* row = cookie_prefixes;
  while (row->prefix != '\0' && !take_prefix(&text, row->prefix)) ++row;
  cookie_rule rule;
  rule.send_ok = row->send_ok;
  rule.accept_ok = row->accept_ok;
  if (text.empty()) return line_outcome::skipped;
  if (!store_pattern(version, text, &rule.pattern)) return line_outcome::fatal;
  rule.line = version.lines_read;
  version.cookies.push_back(std::move(rule));
  return line_outcome::added;
}

line_outcome add_trust_line(rule_file& version, std::string_view line) {
  const std::optional<std::string> prepared = prepare_line(version, line);
  if (!prepared) return line_outcome::fatal;
  std::string_view text = *prepared;
  trust_rule rule;
  // "+" trusts the site like "~" and also makes it a trusted referrer.
  const bool referrer = take_prefix(&text, '+');
  rule.denies = referrer || take_prefix(&text, '~') ? 0 : 1;
  if (text.empty()) return line_outcome::skipped;
  if (!store_pattern(version, text, &rule.pattern)) return line_outcome::fatal;
  rule.line = version.lines_read;
  version.trusts.push_back(std::move(rule));
  if (referrer) version.trusted_referrers.push_back(version.trusts.size() - 1);
  return line_outcome::added;
}

int reported_skips = 0;

line_outcome add_forward_line(rule_file& version, std::string_view line) {
  line = as_c_text(line);
  list_line(version, line);
  const std::optional<std::string_view> cut = cut_line(line);
  if (!cut) return line_outcome::fatal;
  if (cut->empty()) return line_outcome::skipped;

  // Pattern, parent proxy, protocol, SOCKS server; blanks separate them.
  std::vector<std::string_view> fields;
  if (ssplit(*cut, " \t", &fields, 4, true, true) != 4) {
    const std::string shown(*cut);
    fprintf(stderr, "error in forwardfile: %s\n", shown.c_str());
    ++reported_skips;
    return line_outcome::skipped;
  }
  std::string_view pattern = fields[0];
  take_prefix(&pattern, '~');  // allowed, and means nothing here
  if (pattern.empty()) return line_outcome::skipped;

  forward_rule rule;
  if (!store_pattern(version, pattern, &rule.pattern)) return line_outcome::fatal;
  std::optional<gateway_proto> route = route_of(fields[1], fields[2], fields[3]);
  if (!route) return line_outcome::fatal;  // the whole version is dropped
  rule.route = route_number(version, std::move(*route));
  rule.line = version.lines_read;
  version.forwards.push_back(rule);
  return line_outcome::added;
}

bool (*inspect_domain_permitted)(std::string_view domain) = nullptr;

line_outcome add_inspect_line(rule_file& version, std::string_view line) {
  const std::optional<std::string> prepared = prepare_line(version, line);
  if (!prepared) return line_outcome::fatal;
  std::string_view text = *prepared;
  block_rule rule;
  rule.denies = take_prefix(&text, '~') ? 0 : 1;
  if (text.empty()) return line_outcome::skipped;
  // The decision is taken on the CONNECT, which has no path.
  if (text.find('/') != std::string_view::npos) {
    log_printf("%s: inspectfile line %u: '%.*s' has a path; a line names a host and port only\n",
               program_label.c_str(), version.lines_read, static_cast<int>(text.size()),
               text.data());
    errno = EINVAL;
    return line_outcome::fatal;
  }
  if (!store_pattern(version, text, &rule.pattern)) return line_outcome::fatal;
  // A "~" line only ever leaves hosts alone, whatever they are.
  if (rule.denies && inspect_domain_permitted != nullptr &&
      !inspect_domain_permitted(stored_domain(version, rule.pattern))) {
    log_printf("%s: inspectfile line %u: '%.*s' is outside the names the authority may vouch "
               "for\n",
               program_label.c_str(), version.lines_read, static_cast<int>(text.size()),
               text.data());
    errno = EINVAL;
    return line_outcome::fatal;
  }
  rule.line = version.lines_read;
  version.blocks.push_back(std::move(rule));
  return line_outcome::added;
}

// ---- loading -------------------------------------------------------------------

FILE* open_rule_stream(const std::string& name, struct stat* status) {
  return stream_of(open_regular_file(name.c_str(), O_RDONLY, status), "r");
}

bool changed_since_open(FILE* file, const struct stat& opened) {
  struct stat now;
  if (fstat(fileno(file), &now) != 0) return true;
  return !same_stamp(stamp_of(now), stamp_of(opened));
}

int read_rule_file(const std::string& name, std::size_t most_bytes,
                   line_outcome (*add_line)(rule_file& version, std::string_view line),
                   rule_file& version, struct stat* status) {
  const file_stream file(open_rule_stream(name, status));
  if (!file) return -1;
  const std::size_t file_size = status->st_size > 0 ? static_cast<std::size_t>(status->st_size) : 0;
  if (most_bytes > 0 && file_size > most_bytes) {
    errno = EFBIG;
    return -1;
  }
  // The listing holds every line and the texts most of each: room for both
  // at once spares copying them while they grow.
  version.listing.reserve(file_size + file_size / 4 + 256);
  version.texts.reserve(file_size);
  version.listing = "<h2>The file `" + html_escape(name) +
                    "' contains the following patterns</h2>\n<pre>";
  char buffer[line_buffer_size];
  std::size_t bytes_read = 0;
  while (fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    // A file that grows while it is read stops at the bound all the same.
    bytes_read += strlen(buffer);
    if (most_bytes > 0 && bytes_read > most_bytes) {
      errno = EFBIG;
      return -1;
    }
    if (add_line(version, buffer) == line_outcome::fatal) return -1;
  }
  // A read error (an I/O error) is not the end of the file: the rules after
  // it would be missing without a word.
  if (ferror(file.get())) return -1;
  // Written in place while it was read, the file would give a version of
  // its old lines up to some point and its new ones after it.
  if (changed_since_open(file.get(), *status)) {
    errno = error_changed_while_read;
    return -1;
  }
  version.listing += "</pre>";
  return 0;
}

namespace {

// The rows of rule_file_kinds by name, and their count.
enum kind_row {
  blockfile_row,
  blocklist_row,
  cookiefile_row,
  trustfile_row,
  forwardfile_row,
  inspectfile_row
};
constexpr int kind_count = inspectfile_row + 1;

// The latest version and recorded stamp of each kind, by row;
// the blocklists keep one state per list instead.
rule_file_state kind_states[kind_count];
std::vector<rule_file_state> blocklist_states;

constexpr std::size_t loader_slot_count = 8;
std::array<loader_fn, loader_slot_count> loader_slots = {};

// A kind whose file (or one of whose files) the configuration names.
bool configured(const rule_file_kind& kind) {
  return kind.name_setting != nullptr ? (settings.*kind.name_setting).has_value()
                                      : !settings.blocklist_names.items.empty();
}

// "can't load" with the text of the current error number; a list over its
// bound names the bound.
void report_failure(const char* file_word, const std::string& name) {
  const int err = errno;
  if (err == EFBIG && std::string_view(file_word) == "blocklist") {
    log_printf("%s: can't load %s '%s': larger than %zu MiB, the most a blocklist may hold\n",
               program_label.c_str(), file_word, name.c_str(), blocklist_most_bytes >> 20);
    errno = err;
    return;
  }
  log_error_text(program_label + ": can't load " + file_word + " '" + name + "': ", err);
}

// Reads the file, whose status taken a moment ago (*status) differs from
// the recorded stamp, into a new version that becomes the latest; a failure
// leaves the latest version in force (load_failed).
int load_changed_file(const rule_file_kind& kind, const std::string& name, rule_file_state& state,
                      struct stat* status, std::shared_ptr<const rule_file>* in_force);

// Reuses the latest version while the file's stamp (the file, its size and
// modification time) is the one recorded at the last attempt; otherwise reads
// the file into a new version.
// With in_force, it names the version now in force. A failed load leaves the
// latest version and the reference as they were and drops what it had built.
int load_named_file(const rule_file_kind& kind, const std::optional<std::string>& name,
                    rule_file_state& state, std::shared_ptr<const rule_file>* in_force) {
  if (!name) return 0;  // not configured: the connection's reference stays empty

  struct stat status;
  if (stat(name->c_str(), &status) != 0)
    return load_failed(state, nullptr, in_force, kind.file_word, *name, report_failure);
  state.stat_failure = 0;
  if (state.latest && same_stamp(stamp_of(status), state.stamp)) {
    if (in_force != nullptr) *in_force = state.latest;
    return 0;
  }

  return load_changed_file(kind, *name, state, &status, in_force);
}

int load_changed_file(const rule_file_kind& kind, const std::string& name, rule_file_state& state,
                      struct stat* status, std::shared_ptr<const rule_file>* in_force) {
  auto version = new_rule_file();
  if (read_rule_file(name, kind.most_bytes, kind.add_line, *version, status) != 0)
    return load_failed(state, status, in_force, kind.file_word, name, report_failure);
  // The stamp of the file as it was opened: one that changed after it was
  // read is read again at the next connection.
  state.stamp = stamp_of(*status);
  index_rules(*version);
  // Reading left the listener's heap holding freed pieces (lines, checked
  // expressions); pages handed back no longer cost anything at fork.
  malloc_trim(0);

  state.latest = version;
  if (in_force != nullptr) *in_force = version;
  return 0;
}

int load_rule_file(kind_row row, conn_state* conn) {
  const rule_file_kind& kind = rule_file_kinds[row];
  return load_named_file(kind, settings.*kind.name_setting, kind_states[row],
                         conn != nullptr ? &(conn->*kind.reference) : nullptr);
}

}  // namespace

// Legend: directive, setting, the connection's version, line format, loader,
// load order (the cookiefile is read first). One loader, and one slot, serves
// all the blocklists.
const rule_file_kind rule_file_kinds[] = {
    {.file_word = "blockfile", .name_setting = &proxy_settings::blockfile_name,
     .reference = &conn_state::block_rules, .add_line = add_block_line,
     .loader = blockfile_loader, .load_order = 1, .most_bytes = 0},
    {.file_word = "blocklist", .name_setting = nullptr, .reference = nullptr,
     .add_line = add_blocklist_line, .loader = blocklist_loader, .load_order = 2,
     .most_bytes = blocklist_most_bytes},
    {.file_word = "cookiefile", .name_setting = &proxy_settings::cookiefile_name,
     .reference = &conn_state::cookie_rules, .add_line = add_cookie_line,
     .loader = cookiefile_loader, .load_order = 0, .most_bytes = 0},
    {.file_word = "trustfile", .name_setting = &proxy_settings::trustfile_name,
     .reference = &conn_state::trust_rules, .add_line = add_trust_line,
     .loader = trustfile_loader, .load_order = 3, .most_bytes = 0},
    {.file_word = "forwardfile", .name_setting = &proxy_settings::forwardfile_name,
     .reference = &conn_state::forward_rules, .add_line = add_forward_line,
     .loader = forwardfile_loader, .load_order = 4, .most_bytes = 0},
    {.file_word = "inspectfile", .name_setting = &proxy_settings::inspectfile_name,
     .reference = &conn_state::inspect_rules, .add_line = add_inspect_line,
     .loader = inspectfile_loader, .load_order = 5, .most_bytes = 0},
    {.file_word = nullptr, .name_setting = nullptr, .reference = nullptr, .add_line = nullptr,
     .loader = nullptr, .load_order = 0, .most_bytes = 0},
};

int load_failed(rule_file_state& state, const struct stat* status,
                std::shared_ptr<const rule_file>* in_force, const char* file_word,
                const std::string& name, void (*report)(const char* file_word, const std::string& name)) {
  const int err = errno;
  if (!state.latest) {
    report(file_word, name);
    errno = err;
    return -1;
  }
  // A file that cannot be read is tried again at every connection only while
  // its status cannot be taken; each new error is shown once.
  bool shown = false;
  if (status == nullptr) {
    shown = state.stat_failure == err;
    state.stat_failure = err;
  } else {
    state.stamp = stamp_of(*status);
  }
  if (!shown) {
    errno = err;
    report(file_word, name);
    log_printf("%s: the %s '%s' loaded before stays in force\n", program_label.c_str(), file_word,
               name.c_str());
  }
  if (in_force != nullptr) *in_force = state.latest;
  errno = err;
  return 0;
}

bool same_mtime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

file_stamp stamp_of(const struct stat& status) {
  return {.device = status.st_dev, .inode = status.st_ino, .size = status.st_size,
          .mtime = status.st_mtim};
}

bool same_stamp(const file_stamp& a, const file_stamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_mtime(a.mtime, b.mtime);
}

int blockfile_loader(conn_state* conn) { return load_rule_file(blockfile_row, conn); }
int cookiefile_loader(conn_state* conn) { return load_rule_file(cookiefile_row, conn); }
int trustfile_loader(conn_state* conn) { return load_rule_file(trustfile_row, conn); }
int forwardfile_loader(conn_state* conn) { return load_rule_file(forwardfile_row, conn); }
int inspectfile_loader(conn_state* conn) { return load_rule_file(inspectfile_row, conn); }

namespace {

// A changed list this large is read in a process of its own, beside the
// version in force, so that the listener goes on accepting meanwhile. A
// smaller one (up to some 300,000 hosts lines) takes the listener less than
// a fifth of a second, and the next connection has it.
constexpr off_t background_bytes = off_t{8} << 20;
bool lists_in_background = false;

// A list being read by a child of the listener. The child writes the image
// of the version it read to a memory file and then its outcome to a pipe.
struct list_load {
  pid_t pid = 0;        // 0: none
  unique_fd outcome;    // read end of the pipe, not blocking
  unique_fd image;      // the memory file
  struct stat seen = {};  // the status the listener took before it started
};
std::vector<list_load> list_loads;  // by list, beside blocklist_states

struct load_outcome {
  int err = 0;             // 0: the image is whole
  struct stat status = {};  // the list as the child opened it
};

// In the child: reads the list, writes its image and the outcome, ends.
[[noreturn]] void read_list_for_listener(const std::string& name, int image, int outcome_fd) {
  prctl(PR_SET_NAME, "mordane-loader");
  load_outcome outcome;
  auto version = new_rule_file();
  if (read_rule_file(name, blocklist_most_bytes, add_blocklist_line, *version, &outcome.status) != 0) {
    outcome.err = errno;
  } else {
    index_rules(*version);
    if (!write_version_image(image, *version)) outcome.err = errno;
  }
  (void)!write(outcome_fd, &outcome, sizeof outcome);
  _exit(0);
}

// Starts a child that reads the list name; false when none could be started.
bool start_list_load(const std::string& name, const struct stat& seen, list_load& load) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  unique_fd outcome(ends[0]);
  unique_fd writer(ends[1]);
  unique_fd image(memfd_create("mordane-list", MFD_CLOEXEC));
  if (image.get() < 0) return false;
  const pid_t listener = getpid();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child goes when the listener goes, whatever ends it, and holds
    // none of its descriptors but its two: a browser's connection held
    // here would stay open after its worker closed it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != listener) _exit(0);
    const unsigned low = static_cast<unsigned>(std::min(image.get(), writer.get()));
    const unsigned high = static_cast<unsigned>(std::max(image.get(), writer.get()));
    close_range(3, low - 1, 0);
    close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0U, 0);
    read_list_for_listener(name, image.get(), writer.get());
  }
  load.pid = pid;
  load.outcome = std::move(outcome);
  load.image = std::move(image);
  load.seen = seen;
  return true;
}

// Takes the outcome of a list's load once the child has given it: false
// while it still reads. Then *version is the version read, or nullptr with
// outcome->err telling why (the child ended without a word:
// error_reader_ended).
bool finish_list_load(list_load& load, std::shared_ptr<rule_file>* version,
                      load_outcome* outcome) {
  const ssize_t n = read(load.outcome.get(), outcome, sizeof *outcome);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (n != static_cast<ssize_t>(sizeof *outcome)) {
    outcome->err = error_reader_ended;
    outcome->status = load.seen;
  } else if (outcome->status.st_ino == 0) {
    outcome->status = load.seen;  // the child could not take it
  }
  if (outcome->err == 0) {
    struct stat image_status;
    void* image = MAP_FAILED;
    if (fstat(load.image.get(), &image_status) == 0 && image_status.st_size > 0)
      image = mmap(nullptr, static_cast<std::size_t>(image_status.st_size), PROT_READ,
                   MAP_PRIVATE | MAP_POPULATE, load.image.get(), 0);
    if (image == MAP_FAILED) {
      outcome->err = errno != 0 ? errno : EINVAL;
    } else {
      const std::size_t size = static_cast<std::size_t>(image_status.st_size);
      *version = read_version_image(static_cast<const char*>(image), size, load.image.get());
      if (!*version) outcome->err = errno;
      munmap(image, size);
    }
  }
  // The workers' reaper may have taken it already.
  waitpid(load.pid, nullptr, WNOHANG);
  load.pid = 0;
  load.outcome.reset();
  load.image.reset();
  return true;
}

// One list at a connection (conn_ref: its reference for the list), in the
// listener: the version its child read once it is there, else the version
// in force while a child reads, else what load_named_file does, a large
// changed list being handed to a child.
int load_list(std::size_t i, std::shared_ptr<const rule_file>* conn_ref) {
  const rule_file_kind& kind = rule_file_kinds[blocklist_row];
  const std::string& name = *settings.blocklist_names.items[i];
  rule_file_state& state = blocklist_states[i];
  list_load& load = list_loads[i];
  if (load.pid != 0) {
    std::shared_ptr<rule_file> version;
    load_outcome outcome;
    if (!finish_list_load(load, &version, &outcome)) {
      *conn_ref = state.latest;
      return 0;
    }
    if (!version) {
      errno = outcome.err;
      return load_failed(state, &outcome.status, conn_ref, kind.file_word, name, report_failure);
    }
    state.latest = version;
    state.stamp = stamp_of(outcome.status);
    *conn_ref = version;
    return 0;
  }
  struct stat status;
  if (state.latest && stat(name.c_str(), &status) == 0 &&
      !same_stamp(stamp_of(status), state.stamp) && S_ISREG(status.st_mode) &&
      status.st_size >= background_bytes && start_list_load(name, status, load)) {
    state.stat_failure = 0;
    *conn_ref = state.latest;
    return 0;
  }
  return load_named_file(kind, settings.blocklist_names.items[i], state, conn_ref);
}

}  // namespace

void load_lists_in_background(bool on) { lists_in_background = on; }

int blocklist_loader(conn_state* conn) {
  // Each list is reloaded on its own when its stamp changes; the
  // connection holds the version of each that is in force at its accept.
  const std::vector<std::optional<std::string>>& names = settings.blocklist_names.items;
  blocklist_states.resize(names.size());
  list_loads.resize(names.size());
  if (conn != nullptr) conn->block_lists.resize(names.size());
  int result = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    rule_file_state& state = blocklist_states[i];
    const std::shared_ptr<const rule_file> before = state.latest;
    if (lists_in_background && conn != nullptr && names[i])
      result |= load_list(i, &conn->block_lists[i]);
    else
      result |= load_named_file(rule_file_kinds[blocklist_row], names[i], state,
                                conn != nullptr ? &conn->block_lists[i] : nullptr);
    if (state.latest && state.latest != before) {
      const rule_file::list_counts& counts = state.latest->counts;
      log_printf("%s: blocklist '%s': %zu domains taken (%zu exceptions), %zu lines skipped\n",
                 program_label.c_str(), names[i]->c_str(), counts.taken, counts.exceptions,
                 counts.skipped);
    }
  }
  return result;
}

void register_loader(loader_fn loader) {
  for (loader_fn& slot : loader_slots)
    if (slot == nullptr) {
      slot = loader;
      return;
    }
}

void register_rule_file_loaders() {
  for (int order = 0; order < kind_count; ++order)
    for (const rule_file_kind* kind = rule_file_kinds; kind->file_word != nullptr; ++kind)
      if (kind->load_order == order && configured(*kind)) register_loader(kind->loader);
}

int apply_loaders(conn_state* conn) {
  // Every loader runs, also after one has failed, so that each broken file
  // gets its own line in the log.
  int result = 0;
  for (const loader_fn loader : loader_slots) {
    if (loader == nullptr) break;
    result |= loader(conn);
  }
  return result;
}

void forget_loaders() {
  loader_slots.fill(nullptr);
  for (rule_file_state& state : kind_states) state = rule_file_state{};
  blocklist_states.clear();
  list_loads.clear();
  lists_in_background = false;
}

void reset_loaders() {
  for (list_load& load : list_loads)
    if (load.pid != 0) {
      kill(load.pid, SIGKILL);
      waitpid(load.pid, nullptr, 0);
    }
  forget_loaders();
}

void reclaim_stale() {
  // A finished record goes with everything it owns; a replaced version dies
  // with the last record that refers to it, while the latest stays held.
  conn_list.remove_if([](const std::unique_ptr<conn_state>& conn) { return conn->busy == 0; });
}

}  // namespace mordane