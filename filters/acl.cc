// filters/acl.cc: the access-control list: which browsers may make the proxy
// open connections to which servers, read from the aclfile.
#include "filters/acl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "http/parsers.h"
#include "http/ssplit.h"
#include "net/bind.h"

namespace mordane {

namespace {

// The newest complete version and the stamp of the file it was read from.
rule_file_state aclfile_state;

// Lines are read in pieces of at most 5119 characters; a longer line is
// handled as several lines.
constexpr int read_buffer_size = 5120;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at the start of text (which begins with a digit), read
// without the blanks and sign read_decimal allows.
// Saturates instead of wrapping, so an overlong number can never come out
// as a small valid one.
int leading_digits(std::string_view text) {
  long value = 0;
  for (const char c : text) {
    if (!is_digit(c)) break;
    value = value * 10 + (c - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

int malformed() {
  errno = EINVAL;
  return -1;
}

void report_load_failure(const char*, const std::string& file_name) {
  log_error_text(program_label + ": can't load access control list '" + file_name + "': ", errno);
}

void report_open_failure(const char* file_word, const std::string& file_name) {
  log_error_text(program_label + ": can't open access control list " + file_name + "\n", errno);
  report_load_failure(file_word, file_name);
}

}  // namespace

namespace {

// The leftmost bits of 128 set.
net_address leading_bits(int bits) {
  net_address mask;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8)
    mask.bytes[i] = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
  return mask;
}

net_address masked(const net_address& address, const net_address& mask) {
  net_address result;
  for (int i = 0; i < 16; ++i) result.bytes[i] = address.bytes[i] & mask.bytes[i];
  return result;
}

// The host and port of an address field without its mask: "[v6]", "[v6]:port",
// a bare IPv6 address (its colons leave no room for a port), or host[:port].
// false for a malformed port or text after the brackets.
bool split_acl_host(std::string_view text, std::string_view* host,
                    std::optional<std::string_view>* port) {
  port->reset();
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    *host = text.substr(0, close + 1);
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return true;
    if (after[0] != ':') return false;
    *port = after.substr(1);
    return true;
  }
  if (std::count(text.begin(), text.end(), ':') > 1 && numeric_address(text)) {
    *host = text;
    return true;
  }
  const std::size_t colon = text.find(':');
  *host = text.substr(0, colon);
  if (colon != std::string_view::npos) *port = text.substr(colon + 1);
  return true;
}

}  // namespace

int parse_acl_addresses(std::string_view text, std::vector<acl_address>* addresses) {
  addresses->clear();
  text = as_c_text(text);  // a field of a line, which ends at a NUL
  int mask_length = -1;  // none written
  int port = 0;
  bool port_after_mask = false;
  // The mask is looked for first. A port may stand before it ("10.0.0.0:80/8")
  // or after it ("10.0.0.0/8:80"); both mean the same, and only one is allowed.
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    text = text.substr(0, slash);
    if (bits.empty() || !is_digit(bits[0])) return malformed();
    mask_length = leading_digits(bits);
    const std::size_t after = std::min(bits.find_first_not_of("0123456789"), bits.size());
    if (after < bits.size() && bits[after] == ':') {
      const std::string_view digits = bits.substr(after + 1);
      if (digits.empty() || !is_digit(digits[0])) return malformed();
      port = leading_digits(digits);
      port_after_mask = true;
    }
  }
  std::string_view host_part;
  std::optional<std::string_view> port_part;
  if (!split_acl_host(text, &host_part, &port_part)) return malformed();
  if (port_part) {
    if (port_after_mask || port_part->empty() || !is_digit((*port_part)[0])) return malformed();
    port = leading_digits(*port_part);
  }
  // An IPv6 literal counts its mask in IPv6 bits; any other host in the bits
  // of an IPv4 address, which its mapped form holds in its last 32.
  const bool ipv6_bits = host_part.find(':') != std::string_view::npos;
  const int widest = ipv6_bits ? 128 : 32;
  if (mask_length < 0) mask_length = widest;
  if (mask_length > widest) return malformed();

  const std::string host(host_part);
  const std::vector<net_address> found = lookup_addresses(host.c_str());
  if (found.empty()) {
    const int err = errno;
    log_printf("%s: can't resolve address for %s\n", program_label.c_str(), host.c_str());
    errno = err;
    return -1;
  }
  // A mask length of 0 is any address, of either family ("0.0.0.0/0").
  const net_address mask =
      leading_bits(mask_length == 0 ? 0 : ipv6_bits ? mask_length : 96 + mask_length);
  for (const net_address& address : found)
    addresses->push_back(
        {.ip_address = masked(address, mask), .net_mask = mask, .port_number = port});
  return 0;
}

int parse_acl_address(std::string_view text, acl_address* address) {
  std::vector<acl_address> addresses;
  if (parse_acl_addresses(text, &addresses) != 0) return -1;
  *address = addresses.front();
  return 0;
}

line_outcome add_acl_line(rule_file& version, std::string_view line) {
  const std::uint32_t number = ++version.lines_read;
  // Read as a C text, then cut at the comment or the line end.
  line = as_c_text(line);
  line = line.substr(0, line.find_first_of("#\r\n"));
  if (line.empty()) return line_outcome::skipped;

  std::vector<std::string_view> fields;
  const int count = ssplit(line, " \t", &fields, 3, true, true);
  if (count != 2 && count != 3) {
    errno = EINVAL;
    return line_outcome::fatal;
  }
  // A host name stands for each of its addresses: one entry per pair.
  std::vector<acl_address> sources;
  std::vector<acl_address> destinations = {acl_address{}};
  if (count == 3 && parse_acl_addresses(fields[2], &destinations) != 0) return line_outcome::fatal;
  if (parse_acl_addresses(fields[1], &sources) != 0) return line_outcome::fatal;
  const std::string action(fields[0]);
  std::int16_t action_code = 0;
  if (compare_nocase(action.c_str(), "permit") == 0) {
    action_code = 1;
  } else if (compare_nocase(action.c_str(), "deny") == 0) {
    action_code = 2;
  } else {
    errno = EINVAL;
    return line_outcome::fatal;
  }
  for (const acl_address& source : sources)
    for (const acl_address& destination : destinations)
      version.acls.push_back(
          {.source = source, .destination = destination, .action = action_code, .line = number});
  return line_outcome::added;
}

int aclfile_loader(conn_state* conn) {
  if (!settings.aclfile_name) return 0;
  const std::string& file_name = *settings.aclfile_name;

  // At a reload a failure keeps the list in force (load_failed).
  std::shared_ptr<const rule_file>* in_force = conn ? &conn->acl_rules : nullptr;
  struct stat status;
  if (stat(file_name.c_str(), &status) != 0)
    return load_failed(aclfile_state, nullptr, in_force, "aclfile", file_name, report_load_failure);
  aclfile_state.stat_failure = 0;
  if (aclfile_state.latest && same_stamp(stamp_of(status), aclfile_state.stamp)) {
    if (conn) conn->acl_rules = aclfile_state.latest;
    return 0;
  }

  auto version = std::make_shared<rule_file>();
  if (conn) conn->acl_rules = version;

  std::unique_ptr<FILE, int (*)(FILE*)> file(open_rule_stream(file_name, &status), fclose);
  if (!file)
    return load_failed(aclfile_state, &status, in_force, "aclfile", file_name, report_open_failure);
  char buffer[read_buffer_size];
  while (fgets(buffer, sizeof buffer, file.get())) {
    if (add_acl_line(*version, buffer) == line_outcome::fatal) {
      const int err = errno;
      file.reset();
      errno = err;
      return load_failed(aclfile_state, &status, in_force, "aclfile", file_name,
                         report_load_failure);
    }
  }
  // A read error is not the end of the file: the list would be cut short;
  // a file written to while it was read would give a mix of two lists.
  const bool read_error = ferror(file.get()) != 0;
  if (read_error || changed_since_open(file.get(), status)) {
    const int err = read_error ? errno : error_changed_while_read;
    file.reset();
    errno = err;
    return load_failed(aclfile_state, &status, in_force, "aclfile", file_name,
                       report_load_failure);
  }
  file.reset();

  // Recorded only now: a file that failed to load is read again next time.
  aclfile_state.stamp = stamp_of(status);
  aclfile_state.latest = version;
  return 0;
}

void reset_aclfile_loader() { aclfile_state = rule_file_state{}; }

namespace {

bool address_matches(const acl_address& rule, const net_address& address) {
  return masked(address, rule.net_mask) == rule.ip_address;
}

// The addresses an address is checked as. A connect to 0.0.0.0/8 (what
// "http://0/" and "http://0x0/" name) reaches this machine, so it is
// checked as 127.0.0.1. ::1 is this machine's loopback too, and "::" connects
// there: both are checked as ::1 and as 127.0.0.1, so that a line about the
// loopback holds whichever family the URL names it in.
struct checked_as {
  net_address first;
  std::optional<net_address> second;
};
checked_as checked_addresses(const net_address& address) {
  const net_address loopback4 = ipv4_address(INADDR_LOOPBACK);
  if (is_ipv4(address))
    return {.first = (ipv4_of(address) >> 24) == 0 ? loopback4 : address, .second = std::nullopt};
  net_address loopback6;
  loopback6.bytes[15] = 1;
  if (address == net_address{} || address == loopback6)
    return {.first = loopback6, .second = loopback4};
  return {.first = address, .second = std::nullopt};
}

bool any_matches(const acl_address& rule, const checked_as& addresses) {
  return address_matches(rule, addresses.first) ||
         (addresses.second && address_matches(rule, *addresses.second));
}

}  // namespace

namespace {
// The line that refused this process's last refused connection; 0: none
// permitted it.
std::uint32_t refusing_line = 0;
}  // namespace

std::uint32_t acl_refusing_line() { return refusing_line; }

int acl_denies(const acl_address& client, const acl_address& server, const conn_state& conn) {
  refusing_line = 0;
  if (!conn.acl_rules) return 0;
  const std::vector<acl_entry>& entries = conn.acl_rules->acls;
  const checked_as client_ip = checked_addresses(client.ip_address);
  const checked_as server_ip = checked_addresses(server.ip_address);
  // The line nearest the end of the file decides.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (!any_matches(entry->source, client_ip)) continue;
    if (!any_matches(entry->destination, server_ip)) continue;
    if (entry->source.port_number != 0 && client.port_number != 0 &&
        entry->source.port_number != client.port_number)
      continue;
    if (entry->destination.port_number != 0 && server.port_number != 0 &&
        entry->destination.port_number != server.port_number)
      continue;
    if (entry->action == 1) return 0;
    refusing_line = entry->line;
    return 1;
  }
  // Once an aclfile is in force, whatever it does not permit is refused.
  return 1;
}

bool acl_permits_connect(const conn_state& conn, const sockaddr& server) {
  if (!conn.acl_rules) return true;
  if (server.sa_family != AF_INET && server.sa_family != AF_INET6) return false;
  int port = 0;
  const net_address to = address_of(server, &port);
  const acl_address client = {.ip_address = conn.client_addr, .net_mask = {}, .port_number = 0};
  const acl_address destination = {.ip_address = to, .net_mask = {}, .port_number = port};
  return acl_denies(client, destination, conn) == 0;
}

}  // namespace mordane
