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

int parse_acl_address(std::string_view text, acl_address* address) {
  int mask_length = 32;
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
  if (mask_length < 0 || mask_length > 32) return malformed();
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view digits = text.substr(colon + 1);
    text = text.substr(0, colon);
    if (port_after_mask || digits.empty() || !is_digit(digits[0])) return malformed();
    port = leading_digits(digits);
  }
  address->port_number = port;

  const std::string host(text);
  const std::uint32_t found = lookup_ipv4(host.c_str());
  if (found == INADDR_NONE) {
    const int err = errno;
    log_printf("%s: can't resolve address for %s\n", program_label.c_str(), host.c_str());
    errno = err;
    return -1;
  }
  // A shift by 32 is undefined, so a mask length of 0 is spelled out.
  address->net_mask = mask_length == 0 ? 0 : ~std::uint32_t{0} << (32 - mask_length);
  address->ip_address = ntohl(found) & address->net_mask;
  return 0;
}

line_outcome add_acl_line(rule_file& version, std::string_view line) {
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
  acl_entry entry;
  if (count == 3 && parse_acl_address(fields[2], &entry.destination) != 0) return line_outcome::fatal;
  if (parse_acl_address(fields[1], &entry.source) != 0) return line_outcome::fatal;
  const std::string action(fields[0]);
  if (compare_nocase(action.c_str(), "permit") == 0) {
    entry.action = 1;
  } else if (compare_nocase(action.c_str(), "deny") == 0) {
    entry.action = 2;
  } else {
    errno = EINVAL;
    return line_outcome::fatal;
  }
  version.acls.push_back(entry);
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
  // A read error is not the end of the file: the list would be cut short.
  if (ferror(file.get())) {
    const int err = errno;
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

int acl_denies(const acl_address& client, const acl_address& server, const conn_state& conn) {
  if (!conn.acl_rules) return 0;
  const std::vector<acl_entry>& entries = conn.acl_rules->acls;
  // A connect to 0.0.0.0/8 (what "http://0/" and "http://0x0/" name) reaches
  // this machine, so it is checked as the loopback address it really is.
  const std::uint32_t server_ip =
      (server.ip_address >> 24) == 0 ? std::uint32_t{INADDR_LOOPBACK} : server.ip_address;
  // The line nearest the end of the file decides.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if ((client.ip_address & entry->source.net_mask) != entry->source.ip_address) continue;
    if ((server_ip & entry->destination.net_mask) != entry->destination.ip_address) continue;
    if (entry->source.port_number != 0 && client.port_number != 0 &&
        entry->source.port_number != client.port_number)
      continue;
    if (entry->destination.port_number != 0 && server.port_number != 0 &&
        entry->destination.port_number != server.port_number)
      continue;
    return entry->action == 1 ? 0 : 1;
  }
  // Once an aclfile is in force, whatever it does not permit is refused.
  return 1;
}

bool acl_permits_connect(const conn_state& conn, const sockaddr& server) {
  if (!conn.acl_rules) return true;
  if (server.sa_family != AF_INET) return false;
  sockaddr_in address;
  std::memcpy(&address, &server, sizeof address);
  const acl_address client = {.ip_address = conn.client_addr, .net_mask = 0, .port_number = 0};
  const acl_address to = {.ip_address = ntohl(address.sin_addr.s_addr), .net_mask = 0,
                          .port_number = ntohs(address.sin_port)};
  return acl_denies(client, to, conn) == 0;
}

}  // namespace mordane
