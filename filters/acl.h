// filters/acl.h: the access-control list: which browsers may make the proxy
// connect to which servers.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "rules/loaders.h"

namespace mordane {

// Loads or reuses the aclfile; with conn, conn.acl_rules names the version.
int aclfile_loader(conn_state* conn);
// Forgets the latest aclfile version, so the next load reads the file.
void reset_aclfile_loader();
// Adds one aclfile line (line end included) to version; fatal with errno set.
line_outcome add_acl_line(rule_file& version, std::string_view line);
// host[:port][/bits] or host/bits:port into *addresses, one for each address
// of the host (mask applied). An IPv6 host is "[2001:db8::1]", with a port
// "[2001:db8::1]:80", or without brackets when no port follows
// ("2001:db8::/32"); its mask length is 0 to 128, any other host's 0 to 32,
// and 0 means any address of either family. 0, or -1 with errno EINVAL for a
// malformed mask or port (or a port written twice), or the lookup's errno
// after logging "can't resolve address".
int parse_acl_addresses(std::string_view text, std::vector<acl_address>* addresses);
// parse_acl_addresses' first address.
int parse_acl_address(std::string_view text, acl_address* address);
// 1 when the connection from client to server is refused, else 0. Without an
// aclfile every connection is permitted. A server in 0.0.0.0/8 is checked as
// 127.0.0.1, where a connect to it arrives; ::1 and :: (which connects to
// ::1), as browser or as server, are checked as ::1 and as 127.0.0.1.
int acl_denies(const acl_address& client, const acl_address& server, const conn_state& conn);
// acl_denies as the connect guard asks it (connect_guard, core/records.h):
// true when conn's browser may reach server, an AF_INET or AF_INET6 address
// (any other family is refused while an aclfile is in force).
bool acl_permits_connect(const conn_state& conn, const sockaddr& server);
// The aclfile line of the deny that refused the last connection acl_denies
// refused in this process; 0 when no line permitted it (the default).
std::uint32_t acl_refusing_line();

}  // namespace mordane
