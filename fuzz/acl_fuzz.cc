// fuzz/acl_fuzz.cc: aclfile lines and the address parser. Host names would be
// looked up with the resolver, so only inputs whose host parts are empty,
// dotted addresses or IPv6 literals are tried; the rest is skipped, not stubbed.
//
// Properties: an address that parses has a mask of leading one bits of the
// written length (counted in IPv6 bits for an IPv6 host, in the last 32 for
// any other; none for length 0) and no address bits outside it; a line is
// skipped only when nothing is left of it, added as one entry permit or deny,
// or fatal with errno set; 0.0.0.0/8 is decided as 127.0.0.1, and :: as ::1.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "filters/acl.h"
#include "fuzz/fuzz_support.h"

using mordane_fuzz::require;
using namespace mordane;

namespace {

constexpr std::size_t read_buffer_size = 5120;

// The host part of an address field (before the first "/", then the
// bracketed literal, a bare IPv6 address, or the text before the first ":"),
// as a C text.
std::string host_of(std::string_view field) {
  field = field.substr(0, field.find('/'));
  if (field.starts_with('[')) {
    field = field.substr(0, field.find(']') == std::string_view::npos ? field.size()
                                                                      : field.find(']') + 1);
  } else if (std::count(field.begin(), field.end(), ':') < 2 || !numeric_address(field)) {
    field = field.substr(0, field.find(':'));
  }
  const std::string host(field);
  return std::string(host.c_str());
}

// True when looking the host up needs no resolver: empty, or a numeric
// address other than the all-ones IPv4 one (which the lookup hands to the
// resolver).
bool needs_no_resolver(std::string_view field) {
  const std::string host = host_of(field);
  if (host.empty()) return true;
  const std::optional<net_address> address = numeric_address(host);
  return address && !(is_ipv4(*address) && ipv4_of(*address) == 0xffffffff);
}

// The fields of an aclfile line after its comment and line end are cut.
std::vector<std::string_view> blank_separated(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  line = line.substr(0, line.find_first_of("#\r\n"));
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

int ones(const net_address& bits) {
  int count = 0;
  for (const std::uint8_t byte : bits.bytes) count += __builtin_popcount(byte);
  return count;
}

void check_address(const acl_address& address) {
  bool in_ones = true;
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t mask = address.net_mask.bytes[i];
    require((address.ip_address.bytes[i] & ~mask) == 0);
    // Leading ones only: once a bit is clear, every later one is.
    if (!in_ones) require(mask == 0);
    const std::uint8_t rest = static_cast<std::uint8_t>(~mask);
    require((rest & (rest + 1)) == 0);
    if (mask != 0xff) in_ones = false;
  }
  require(address.port_number >= 0);
}

// The mask length written in an address field, or -1 when it has none.
int written_mask_length(std::string_view field) {
  const std::size_t slash = field.find('/');
  if (slash == std::string_view::npos) return -1;
  long value = 0;
  for (std::size_t i = slash + 1; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
    if ((value = value * 10 + (field[i] - '0')) > 99) break;
  return static_cast<int>(value);
}

// The port written in an address field, before the mask length or after
// it, or 0 when it has none (the field parsed, so at most one is written).
int written_port(std::string_view field) {
  const std::size_t slash = field.find('/');
  // A bracketed host's colons are its own: the port's comes after the "]".
  const std::size_t close = field.starts_with('[') ? field.find(']') : 0;
  std::size_t colon = field.substr(0, slash).find(':', close == std::string_view::npos ? 0 : close);
  if (colon == std::string_view::npos && slash != std::string_view::npos) {
    const std::size_t after = field.find_first_not_of("0123456789", slash + 1);
    if (after != std::string_view::npos && field[after] == ':') colon = after;
  }
  if (colon == std::string_view::npos) return 0;
  long value = 0;
  for (std::size_t i = colon + 1; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
    if ((value = value * 10 + (field[i] - '0')) > INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}

void check_parse(std::string_view field) {
  field = field.substr(0, field.find('\0'));  // the parser reads a C text
  acl_address address;
  errno = 0;
  if (parse_acl_address(field, &address) != 0) {
    require(errno != 0);
    return;
  }
  check_address(address);
  const int length = written_mask_length(field);
  const bool ipv6_bits = host_of(field).find(':') != std::string::npos;
  const int expected = length == 0 ? 0 : ipv6_bits ? (length < 0 ? 128 : length)
                                                   : 96 + (length < 0 ? 32 : length);
  require(ones(address.net_mask) == expected);
  if (!host_of(field).starts_with('[') && ipv6_bits) return;  // no port after a bare one
  require(address.port_number == written_port(field));
}

// A server in 0.0.0.0/8 is refused exactly where 127.0.0.1 is, and one at
// :: exactly where ::1 is.
void check_loopback_spellings(const rule_file& version, std::uint32_t server, int port) {
  auto held = std::make_shared<rule_file>();
  held->acls = version.acls;
  conn_state conn;
  conn.acl_rules = held;
  const auto at = [port](const net_address& address) {
    return acl_address{.ip_address = address, .net_mask = {}, .port_number = port};
  };
  const acl_address client = at(ipv4_address(INADDR_LOOPBACK));
  require(acl_denies(client, at(ipv4_address(server & 0x00ffffff)), conn) ==
          acl_denies(client, at(ipv4_address(INADDR_LOOPBACK)), conn));
  net_address loopback6;
  loopback6.bytes[15] = 1;
  require(acl_denies(client, at(net_address{}), conn) == acl_denies(client, at(loopback6), conn));
}

void check_line(rule_file& version, std::string_view line) {
  const std::vector<std::string_view> fields = blank_separated(line);
  for (std::size_t i = 1; i < fields.size(); ++i)
    if (!needs_no_resolver(fields[i])) return;
  const std::size_t entries = version.acls.size();
  errno = 0;
  switch (add_acl_line(version, line)) {
    case line_outcome::added: {
      require(fields.size() == 2 || fields.size() == 3);
      require(version.acls.size() == entries + 1);
      const acl_entry& entry = version.acls.back();
      require(entry.action == 1 || entry.action == 2);
      check_address(entry.source);
      check_address(entry.destination);
      if (fields.size() == 2)
        require(entry.destination.net_mask == net_address{} &&
                entry.destination.ip_address == net_address{});
      break;
    }
    case line_outcome::skipped:
      require(version.acls.size() == entries);
      require(line.substr(0, line.find_first_of(std::string_view("#\r\n\0", 4))).empty());
      break;
    case line_outcome::fatal:
      require(version.acls.size() == entries);
      require(errno != 0);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_stream = mordane_fuzz::discard_stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The whole input as one address field.
  if (needs_no_resolver(input))
    check_parse(input);
  // Each blank-separated field of it as an address.
  for (const std::string_view field : blank_separated(input))
    if (needs_no_resolver(field)) check_parse(field);
  // The input as one line, then as the lines of an aclfile.
  rule_file version;
  check_line(version, input);
  for (const std::string_view piece : mordane_fuzz::read_like_fgets(input, read_buffer_size))
    check_line(version, piece);
  if (!version.acls.empty()) {
    std::uint32_t seed = 0;
    for (const char c : input) seed = seed * 31 + static_cast<unsigned char>(c);
    check_loopback_spellings(version, seed, static_cast<int>(seed >> 16));
  }
  return 0;
}
