// filters/acl_test.cc: aclfile addresses and lines, the check, and loading a
// real aclfile from a temporary folder.
#include "filters/acl.h"
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace mordane {
namespace {

net_address ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return ipv4_address((a << 24) | (b << 16) | (c << 8) | d);
}
// An IPv6 address from its text.
net_address ip6(const char* text) {
  net_address address;
  EXPECT_EQ(inet_pton(AF_INET6, text, address.bytes.data()), 1) << text;
  return address;
}
// The mask of an IPv4 mask (its mapped form's last 32 bits); 0 is no mask at all.
net_address mask4(std::uint32_t bits) {
  if (bits == 0) return net_address{};
  net_address mask = ipv4_address(bits);
  for (int i = 0; i < 12; ++i) mask.bytes[i] = 0xff;
  return mask;
}
const net_address any{};

}  // namespace
void PrintTo(const net_address& address, std::ostream* out) { *out << address_text(address); }
namespace {

// Sends log_stream to a temporary file for the life of the object.
class captured_log {
 public:
  // The old stream is kept before the body redirects log_stream, so captures that nest unwind
  // correctly in reverse order.
  captured_log() : saved_(log_stream), file_(tmpfile()) { log_stream = file_; }
  // The stream is put back before the file is closed, so log_stream is not left pointing at a
  // closed file.
  ~captured_log() {
    log_stream = saved_;
    fclose(file_);
  }
  // Reads the file from its start up to its end. That leaves the position at the end again, so
  // later messages are appended and another call returns the old and the new text together.
  std::string text() {
    fflush(file_);
    std::string all;
    rewind(file_);
    char buffer[512];
    // The last piece is usually shorter than the buffer and has no terminator, so exactly n bytes
    // are appended.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, file_)) > 0;) all.append(buffer, n);
    return all;
  }

 private:
  // Borrowed: it is only put back, while file_ is owned and closed by the destructor.
  FILE* saved_;
  FILE* file_;
};

// A label of its own, so the messages are checked in full.
class labelled : public ::testing::Test {
 protected:
  // The label is read when a message is built, so it has to be in place before the call under
  // test.
  void SetUp() override {
    saved_label_ = program_label;
    program_label = "acltest";
  }
  void TearDown() override { program_label = saved_label_; }
  std::string saved_label_;
};

// ---- addresses ----------------------------------------------------------------------

using ParseAclAddress = labelled;

TEST_F(ParseAclAddress, ReadsHostPortAndMask) {
  struct row {
    const char* text;
    net_address address;
    net_address mask;
    int port;
  };
  const row rows[] = {
      {"10.1.2.3", ip(10, 1, 2, 3), mask4(0xffffffff), 0},
      {"10.1.2.3/8", ip(10, 0, 0, 0), mask4(0xff000000), 0},
      {"10.1.2.3/24", ip(10, 1, 2, 0), mask4(0xffffff00), 0},
      {"10.1.2.3/31", ip(10, 1, 2, 2), mask4(0xfffffffe), 0},
      {"10.1.2.3/32", ip(10, 1, 2, 3), mask4(0xffffffff), 0},
      // Mask length 0 is any address, IPv6 ones too.
      {"10.1.2.3/0", any, any, 0},
      {"10.1.2.3:80", ip(10, 1, 2, 3), mask4(0xffffffff), 80},
      {"10.1.2.3:8080/16", ip(10, 1, 0, 0), mask4(0xffff0000), 8080},
      {"0.0.0.0:80/0", any, any, 80},
      // The port may follow the mask length too.
      {"10.0.0.0/8:80", ip(10, 0, 0, 0), mask4(0xff000000), 80},
      {"0.0.0.0/0:443", any, any, 443},
      {"10.1.2.3/16:8080x", ip(10, 1, 0, 0), mask4(0xffff0000), 8080},
      {"10.1.2.3/16x", ip(10, 1, 0, 0), mask4(0xffff0000), 0},
      {"10.1.2.3:80x", ip(10, 1, 2, 3), mask4(0xffffffff), 80},
      {"127.0.0.1", ip(127, 0, 0, 1), mask4(0xffffffff), 0},
      {":80", ip(0, 0, 0, 0), mask4(0xffffffff), 80},  // an empty host is 0.0.0.0
      // IPv6: in brackets, with or without a port; bare when no port follows.
      {"[::1]", ip6("::1"), ip6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 0},
      {"[2001:DB8::7]:443", ip6("2001:db8::7"), ip6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
       443},
      {"[2001:db8::7]/32", ip6("2001:db8::"), ip6("ffff:ffff::"), 0},
      {"[2001:db8::7]:80/48", ip6("2001:db8::"), ip6("ffff:ffff:ffff::"), 80},
      {"2001:db8:1:2::7/64", ip6("2001:db8:1:2::"), ip6("ffff:ffff:ffff:ffff::"), 0},
      {"2001:db8::/33:8080", ip6("2001:db8::"), ip6("ffff:ffff:8000::"), 8080},
      {"::/0", any, any, 0},
      {"fe80::1/10", ip6("fe80::"), ip6("ffc0::"), 0},
      // A mapped address is the IPv4 one; its mask counts IPv6 bits.
      {"[::ffff:10.1.2.3]", ip(10, 1, 2, 3), mask4(0xffffffff), 0},
      {"::ffff:10.1.2.3/104", ip(10, 0, 0, 0), mask4(0xff000000), 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    acl_address address;
    ASSERT_EQ(parse_acl_address(r.text, &address), 0);
    EXPECT_EQ(address.ip_address, r.address);
    EXPECT_EQ(address.net_mask, r.mask);
    EXPECT_EQ(address.port_number, r.port);
  }
}

TEST_F(ParseAclAddress, RejectsMalformedMaskAndPortSilently) {
  const char* rejected[] = {
      "10.1.2.3/33", "10.1.2.3/x",  "10.1.2.3/",  "10.1.2.3:http",
      "10.1.2.3:",   "10.1.2.3/-1", "10.1.2.3:/8", "10.1.2.3/99999999999999999999",
      // A port after the mask must be a number, and only one port may be written.
      "10.1.2.3/8:", "10.1.2.3/8:http", "10.1.2.3:80/8:80", "10.1.2.3/33:80",
      // IPv6: at most 128 bits, a port only after the brackets, and nothing else there.
      "[::1]/129", "::1/129", "[::1]:", "[::1]:http", "[::1]x", "[::1", "[::1]:80/8:80",
  };
  captured_log log;
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    acl_address address;
    errno = 0;
    EXPECT_EQ(parse_acl_address(text, &address), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(log.text(), "");
}

// The port and the mask are cut off before the lookup, so the message names the bare host. The
// top-level name "invalid" is reserved and does not resolve.
TEST_F(ParseAclAddress, UnknownHostIsReported) {
  captured_log log;
  acl_address address;
  EXPECT_EQ(parse_acl_address("no.such.host.invalid:80/24", &address), -1);
  EXPECT_EQ(log.text(), "acltest: can't resolve address for no.such.host.invalid\n");
}

// ---- lines and the check -------------------------------------------------------------

using AddAclLine = labelled;

// The line is cut at the first "#", CR or LF and is skipped only if nothing at all is left. "#
// comment" leaves an empty text, while "   # comment" leaves three blanks, which do not give the
// two or three fields required and so are fatal.
TEST_F(AddAclLine, AcceptsSkipsOrRefusesLines) {
  struct row {
    const char* line;
    line_outcome outcome;
  };
  const row rows[] = {
      {"permit 127.0.0.1\n", line_outcome::added},
      {"PERMIT 127.0.0.1\n", line_outcome::added},
      {"Deny\t10.0.0.0/8 \t 192.0.2.1:80\r\n", line_outcome::added},
      {"  permit 127.0.0.1 # the local browser\n", line_outcome::added},
      {"permit 127.0.0.1", line_outcome::added},  // a last line without a line end
      {"# comment\n", line_outcome::skipped},
      {"\n", line_outcome::skipped},
      {"\r\n", line_outcome::skipped},
      {"   # comment\n", line_outcome::fatal},  // blanks before the comment
      {" \t\n", line_outcome::fatal},
      {"allow 127.0.0.1\n", line_outcome::fatal},
      {"permit\n", line_outcome::fatal},
      {"permit 127.0.0.1 127.0.0.2 127.0.0.3\n", line_outcome::fatal},
      {"permit 10.1.2.3/33\n", line_outcome::fatal},
      {"permit 10.1.2.3/x\n", line_outcome::fatal},
      {"permit 10.1.2.3:http\n", line_outcome::fatal},
      {"permit 127.0.0.1 10.1.2.3/33\n", line_outcome::fatal},
  };
  captured_log log;
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    // A fresh version for each row, so its size is 1 for an added line and 0 otherwise. An entry
    // is stored only after all its fields were accepted, so a fatal line leaves nothing behind.
    rule_file version;
    EXPECT_EQ(add_acl_line(version, r.line), r.outcome);
    EXPECT_EQ(version.acls.size(), r.outcome == line_outcome::added ? 1u : 0u);
    EXPECT_TRUE(version.listing.empty());
  }
  EXPECT_EQ(log.text(), "");
}

TEST_F(AddAclLine, FillsTheEntry) {
  rule_file version;
  ASSERT_EQ(add_acl_line(version, "deny 192.168.1.9/24:99 10.1.2.3:80/8\n"), line_outcome::added);
  ASSERT_EQ(add_acl_line(version, "permit 127.0.0.1\n"), line_outcome::added);
  const acl_entry& deny = version.acls[0];
  EXPECT_EQ(deny.action, 2);
  EXPECT_EQ(deny.source.ip_address, ip(192, 168, 1, 0));
  EXPECT_EQ(deny.source.net_mask, mask4(0xffffff00u));
  EXPECT_EQ(deny.destination.ip_address, ip(10, 0, 0, 0));
  EXPECT_EQ(deny.destination.port_number, 80);
  const acl_entry& permit = version.acls[1];
  EXPECT_EQ(permit.action, 1);
  EXPECT_EQ(permit.destination.ip_address, any);
  EXPECT_EQ(permit.destination.net_mask, any);
  EXPECT_EQ(permit.destination.port_number, 0);
}

// The one message comes from the address parser. The line function adds none of its own; the
// loader reports the failed file later.
TEST_F(AddAclLine, UnknownHostFailsTheLineWithTheResolveMessage) {
  captured_log log;
  rule_file version;
  EXPECT_EQ(add_acl_line(version, "permit no.such.host.invalid\n"), line_outcome::fatal);
  EXPECT_EQ(log.text(), "acltest: can't resolve address for no.such.host.invalid\n");
}

struct acl_case {
  acl_address client;
  acl_address server;
  // The expected result of acl_denies: 1 for refused, 0 for permitted.
  int denied;
};

acl_address at(const net_address& address, int port = 0) {
  return {.ip_address = address, .net_mask = {}, .port_number = port};
}

std::shared_ptr<const rule_file> acl_from(std::initializer_list<const char*> lines) {
  auto version = std::make_shared<rule_file>();
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(add_acl_line(*version, std::string(line) + "\n"), line_outcome::added);
  }
  return version;
}

void expect_decisions(std::initializer_list<const char*> lines, std::initializer_list<acl_case> cases) {
  conn_state conn;
  conn.acl_rules = acl_from(lines);
  for (const acl_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "client " << address_text(c.client.ip_address)
                                      << " server " << address_text(c.server.ip_address) << ":"
                                      << c.server.port_number);
    EXPECT_EQ(acl_denies(c.client, c.server, conn), c.denied);
  }
}

// A null acl_rules means that no aclfile is in use, which is not the same as a list without
// entries.
TEST(AclDenies, PermitsEverythingWithoutAclfile) {
  conn_state conn;
  EXPECT_EQ(acl_denies(at(ip(192, 0, 2, 1)), at(ip(10, 0, 0, 1), 80), conn), 0);
}

// The list exists but has no entry to match, so the search falls through to the refusal at its
// end.
TEST(AclDenies, EmptyAclfileRefusesEverything) {
  expect_decisions({}, {{at(ip(127, 0, 0, 1)), at(ip(127, 0, 0, 2), 80), 1}});
}

TEST(AclDenies, MasksSelectTheBrowsers) {
  expect_decisions({"permit 192.168.1.0/24"},
                   {
                       {at(ip(192, 168, 1, 7)), at(ip(10, 0, 0, 1), 80), 0},
                       {at(ip(192, 168, 1, 255)), at(ip(203, 0, 113, 5), 443), 0},
                       {at(ip(192, 168, 2, 1)), at(ip(10, 0, 0, 1), 80), 1},
                       {at(ip(192, 168, 0, 255)), at(ip(10, 0, 0, 1), 80), 1},
                   });
  expect_decisions({"permit 10.1.2.3/0"}, {{at(ip(198, 51, 100, 1)), at(ip(10, 0, 0, 1), 80), 0}});
  expect_decisions({"permit 127.0.0.1"},
                   {
                       {at(ip(127, 0, 0, 1)), at(ip(10, 0, 0, 1), 80), 0},
                       {at(ip(127, 0, 0, 2)), at(ip(10, 0, 0, 1), 80), 1},
                   });
}

TEST(AclDenies, LastMatchingLineDecides) {
  expect_decisions({"deny 0.0.0.0/0 10.0.0.0/8", "permit 0.0.0.0/0"},
                   {
                       {at(ip(127, 0, 0, 1)), at(ip(10, 2, 3, 4), 80), 0},
                       {at(ip(127, 0, 0, 1)), at(ip(192, 0, 2, 1), 80), 0},
                   });
  expect_decisions({"permit 0.0.0.0/0", "deny 0.0.0.0/0 10.0.0.0/8"},
                   {
                       {at(ip(127, 0, 0, 1)), at(ip(10, 2, 3, 4), 80), 1},
                       {at(ip(127, 0, 0, 1)), at(ip(11, 0, 0, 1), 80), 0},
                   });
}

// A line whose port differs is passed over, not taken as a refusal: port 443 against 80 leaves no
// matching line, and the end of the list refuses. A source port is compared as well, but only when
// the client's port is not 0.
TEST(AclDenies, PortsRestrictOnlyTheServer) {
  expect_decisions({"permit 127.0.0.1 0.0.0.0:80/0"},
                   {
                       {at(ip(127, 0, 0, 1)), at(ip(192, 0, 2, 1), 80), 0},
                       {at(ip(127, 0, 0, 1)), at(ip(10, 0, 0, 1), 80), 0},
                       {at(ip(127, 0, 0, 1)), at(ip(192, 0, 2, 1), 443), 1},
                   });
  // A port after the mask length restricts the same way.
  expect_decisions({"permit 127.0.0.1 0.0.0.0/0:80"},
                   {
                       {at(ip(127, 0, 0, 1)), at(ip(192, 0, 2, 1), 80), 0},
                       {at(ip(127, 0, 0, 1)), at(ip(192, 0, 2, 1), 443), 1},
                   });
  // The browser's port is passed as 0, so a source port restricts nothing.
  expect_decisions({"permit 127.0.0.1:99"},
                   {{at(ip(127, 0, 0, 1)), at(ip(192, 0, 2, 1), 443), 0}});
}

// A connect to an address of 0.0.0.0/8 arrives on this machine: the list
// sees it as 127.0.0.1, whatever address of the range was named.
TEST(AclDenies, ZeroNetworkIsCheckedAsLoopback) {
  const acl_address browser = at(ip(127, 0, 0, 1));
  expect_decisions({"permit 0.0.0.0/0", "deny 127.0.0.1 127.0.0.0/8"},
                   {
                       {browser, at(ip(0, 0, 0, 0), 80), 1},
                       {browser, at(ip(0, 0, 0, 1), 80), 1},
                       {browser, at(ip(0, 255, 255, 255), 80), 1},
                       {browser, at(ip(1, 0, 0, 0), 80), 0},
                       {browser, at(ip(10, 0, 0, 1), 80), 0},
                   });
  expect_decisions({"permit 127.0.0.1 127.0.0.1:8000"},
                   {
                       {browser, at(ip(0, 0, 0, 0), 8000), 0},
                       {browser, at(ip(0, 0, 0, 0), 8001), 1},
                       {browser, at(ip(127, 0, 0, 2), 8000), 1},
                   });
}

// IPv6 browsers and servers: prefixes of their own; an IPv4-mapped address
// is the IPv4 address it reaches; ::1 and :: (which connects to ::1) are the
// loopback, decided by a line about either family's.
TEST(AclDenies, Ipv6AddressesAndTheLoopbackOfBothFamilies) {
  expect_decisions({"permit ::1", "permit 2001:db8::/32 [2001:db8:ff::]:443/48"},
                   {
                       {at(ip6("::1")), at(ip6("2001:db8::5"), 80), 0},
                       {at(ip6("2001:db8:1::9")), at(ip6("2001:db8:ff:0:1::"), 443), 0},
                       {at(ip6("2001:db8:1::9")), at(ip6("2001:db8:ff:0:1::"), 80), 1},
                       {at(ip6("2001:db8:1::9")), at(ip6("2001:db8:fe::"), 443), 1},
                       {at(ip6("2001:db9::1")), at(ip6("2001:db8:ff::"), 443), 1},
                       // A line about ::1 says nothing of 127.0.0.1: IPv4 lines
                       // and addresses keep the meaning they always had.
                       {at(ip(127, 0, 0, 1)), at(ip(10, 0, 0, 1), 80), 1},
                   });
  // A browser at ::1 is the machine a line about 127.0.0.1 names.
  expect_decisions({"permit 127.0.0.1"},
                   {
                       {at(ip6("::1")), at(ip6("2001:db8::5"), 80), 0},
                       {at(ip6("::2")), at(ip6("2001:db8::5"), 80), 1},
                   });
  // A server on the loopback, in every spelling that reaches it, meets a
  // deny of 127.0.0.0/8; other servers pass.
  const acl_address browser = at(ip(127, 0, 0, 1));
  for (const char* deny : {"deny 0.0.0.0/0 127.0.0.0/8", "deny 0.0.0.0/0 ::1",
                           "deny 0.0.0.0/0 [::ffff:127.0.0.0]/104"}) {
    SCOPED_TRACE(deny);
    const bool ipv6_line = std::string(deny).find("::1") != std::string::npos;
    expect_decisions({"permit ::/0", deny},
                     {
                         {browser, at(ip6("::1"), 80), 1},
                         {browser, at(ip6("::"), 80), 1},
                         {browser, at(ip6("::ffff:127.0.0.1"), 80), ipv6_line ? 0 : 1},
                         {browser, at(ip6("::ffff:0.0.0.0"), 80), ipv6_line ? 0 : 1},
                         {browser, at(ip6("::ffff:0:7f00:1"), 80), 0},
                         {browser, at(ip6("::127.0.0.1"), 80), 0},
                         {browser, at(ip6("2001:db8::1"), 80), 0},
                         {browser, at(ip(10, 0, 0, 1), 80), 0},
                     });
  }
  // An IPv4 line decides for the mapped form of its addresses, in a browser too.
  expect_decisions({"permit 10.0.0.0/8 0.0.0.0/0", "deny 10.0.0.0/8 10.9.0.0/16"},
                   {
                       {at(ip6("::ffff:10.1.1.1")), at(ip6("::ffff:10.9.1.1"), 80), 1},
                       {at(ip6("::ffff:10.1.1.1")), at(ip6("::ffff:10.8.1.1"), 80), 0},
                       {at(ip6("::ffff:10.1.1.1")), at(ip6("2001:db8::1"), 80), 0},
                       {at(ip6("2001:db8::1")), at(ip6("::ffff:10.8.1.1"), 80), 1},
                   });
}

// A name stands for every address it has: "localhost" for 127.0.0.1 and ::1.
TEST(AclDenies, NameStandsForEachOfItsAddresses) {
  rule_file version;
  ASSERT_EQ(add_acl_line(version, "permit localhost localhost:80\n"), line_outcome::added);
  std::vector<std::pair<net_address, net_address>> pairs;
  for (const acl_entry& entry : version.acls)
    pairs.emplace_back(entry.source.ip_address, entry.destination.ip_address);
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), std::pair(ip(127, 0, 0, 1), ip(127, 0, 0, 1))),
            pairs.end());
  if (version.acls.size() > 1) {
    EXPECT_EQ(version.acls.size(), 4u);
    EXPECT_NE(std::find(pairs.begin(), pairs.end(), std::pair(ip6("::1"), ip(127, 0, 0, 1))),
              pairs.end());
  }
}

// ---- loading --------------------------------------------------------------------------

// An aclfile in a temporary folder named by settings.aclfile_name.
class AclfileLoader : public labelled {
 protected:
  void SetUp() override {
    labelled::SetUp();
    dir_ = folder_.path();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/aclfile";
    saved_name_ = settings.aclfile_name;
    settings.aclfile_name = path_;
    // A version left from another test would count as the list in force and could hide a failure
    // expected here.
    reset_aclfile_loader();
  }
  void TearDown() override {
    reset_aclfile_loader();
    settings.aclfile_name = saved_name_;
    labelled::TearDown();
  }
  // Writes text and gives the file the modification time seconds.nanoseconds.
  void write_aclfile(const std::string& text, time_t seconds, long nanoseconds = 0) {
    // The temporary stream is closed at the end of this statement, so the text is written before
    // the time is set. A later write would move the modification time again.
    std::ofstream(path_, std::ios::binary) << text;
    // The first element is the access time and the second the modification time.
    const struct timespec times[2] = {{.tv_sec = seconds, .tv_nsec = nanoseconds},
                                      {.tv_sec = seconds, .tv_nsec = nanoseconds}};
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
    // on.
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  support::temp_dir folder_;  // removed with the fixture, after TearDown
  std::string dir_;
  std::string path_;
  // Optional, so that having had no aclfile at all is restored as well.
  std::optional<std::string> saved_name_;
};

TEST_F(AclfileLoader, LoadsOnceAndReloadsWhenTheTimeChanges) {
  write_aclfile("# local browsers only\npermit 127.0.0.1\ndeny 127.0.0.1 10.0.0.0/8\n", 1000000000);
  conn_state first;
  ASSERT_EQ(aclfile_loader(&first), 0);
  ASSERT_TRUE(first.acl_rules);
  EXPECT_EQ(first.acl_rules->acls.size(), 2u);
  EXPECT_TRUE(first.acl_rules->listing.empty());
  EXPECT_EQ(acl_denies(at(ip(127, 0, 0, 1)), at(ip(10, 1, 1, 1), 80), first), 1);
  EXPECT_EQ(acl_denies(at(ip(127, 0, 0, 1)), at(ip(192, 0, 2, 1), 80), first), 0);

  conn_state second;
  ASSERT_EQ(aclfile_loader(&second), 0);
  // Compares pointers: an unchanged file hands out the very same version instead of an equal copy.
  EXPECT_EQ(second.acl_rules, first.acl_rules);

  // One nanosecond later is a change.
  write_aclfile("permit 0.0.0.0/0\n", 1000000000, 1);
  conn_state third;
  ASSERT_EQ(aclfile_loader(&third), 0);
  EXPECT_NE(third.acl_rules, first.acl_rules);
  EXPECT_EQ(acl_denies(at(ip(127, 0, 0, 1)), at(ip(10, 1, 1, 1), 80), third), 0);
  // The first connection keeps the version it was given.
  EXPECT_EQ(acl_denies(at(ip(127, 0, 0, 1)), at(ip(10, 1, 1, 1), 80), first), 1);

  // An earlier time is a change too.
  write_aclfile("deny 0.0.0.0/0\n", 999999999);
  // The stamp is compared for being the same, not for being newer, so a file restored with an old
  // date is read too.
  conn_state fourth;
  ASSERT_EQ(aclfile_loader(&fourth), 0);
  EXPECT_EQ(acl_denies(at(ip(127, 0, 0, 1)), at(ip(192, 0, 2, 1), 80), fourth), 1);
}

// The load without a connection, as at start-up, only records the version; the next call hands it
// to the connection. The last line counts although no line end follows it.
TEST_F(AclfileLoader, LoadsWithoutConnectionAndWithoutLastLineEnd) {
  write_aclfile("permit 127.0.0.1", 1000000000);
  ASSERT_EQ(aclfile_loader(nullptr), 0);
  conn_state conn;
  ASSERT_EQ(aclfile_loader(&conn), 0);
  ASSERT_TRUE(conn.acl_rules);
  EXPECT_EQ(conn.acl_rules->acls.size(), 1u);
}

// An empty aclfile still yields a version, so the pointer is set and the list refuses, unlike
// having no aclfile.
TEST_F(AclfileLoader, EmptyFileLoadsAndRefusesEverything) {
  write_aclfile("", 1000000000);
  conn_state conn;
  ASSERT_EQ(aclfile_loader(&conn), 0);
  ASSERT_TRUE(conn.acl_rules);
  EXPECT_EQ(acl_denies(at(ip(127, 0, 0, 1)), at(ip(127, 0, 0, 1), 80), conn), 1);
}

// The file's status is asked for first, so a missing file gives only the load message and not the
// one about opening.
TEST_F(AclfileLoader, MissingFileIsReported) {
  captured_log log;
  conn_state conn;
  EXPECT_EQ(aclfile_loader(&conn), -1);
  EXPECT_EQ(log.text(), "acltest: can't load access control list '" + path_ +
                            "': No such file or directory\n");
}

TEST_F(AclfileLoader, UnopenableFileIsReported) {
  // A socket in the folder has a status, but is not a file to open.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path_.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);

  captured_log log;
  EXPECT_EQ(aclfile_loader(nullptr), -1);
  const std::string error = "is a socket, not a regular file";
  EXPECT_EQ(log.text(), "acltest: can't open access control list " + path_ + "\n" + error +
                            "\nacltest: can't load access control list '" + path_ + "': " + error +
                            "\n");
}

TEST_F(AclfileLoader, FolderIsNotOpened) {
  // A folder would open for reading and then fail to read; it is refused first.
  settings.aclfile_name = dir_;
  captured_log log;
  EXPECT_EQ(aclfile_loader(nullptr), -1);
  const std::string error = strerror(EISDIR);
  EXPECT_EQ(log.text(), "acltest: can't open access control list " + dir_ + "\n" + error +
                            "\nacltest: can't load access control list '" + dir_ + "': " +
                            error + "\n");
}

// One bad line fails the whole file: in the first text the valid line before it does not save the
// load. Each failure ends in EINVAL, which the loader keeps across closing the file so that the
// message shows the right cause.
TEST_F(AclfileLoader, FormatErrorsFailTheLoad) {
  const char* bad_files[] = {
      "permit 127.0.0.1\npermit 10.1.2.3/33\n",
      "permit 10.1.2.3/x\n",
      "permit 10.1.2.3:http\n",
      "allow 127.0.0.1\n",
      "   # indented comment\n",
      "permit\n",
  };
  for (const char* text : bad_files) {
    SCOPED_TRACE(text);
    // The files share one modification time, so the failure remembered for the text before has to
    // be forgotten for each one to be reported afresh.
    reset_aclfile_loader();
    write_aclfile(text, 1000000000);
    captured_log log;
    EXPECT_EQ(aclfile_loader(nullptr), -1);
    EXPECT_EQ(log.text(), "acltest: can't load access control list '" + path_ + "': " +
                              strerror(EINVAL) + "\n");
  }
}

// Two messages are expected in this order, the parser's and then the loader's. The error text at
// the end is left unchecked, as it depends on the errno that the lookup left.
TEST_F(AclfileLoader, UnresolvableHostFailsTheLoad) {
  write_aclfile("permit no.such.host.invalid\n", 1000000000);
  captured_log log;
  EXPECT_EQ(aclfile_loader(nullptr), -1);
  const std::string text = log.text();
  const std::string resolve = "acltest: can't resolve address for no.such.host.invalid\n";
  ASSERT_TRUE(text.starts_with(resolve)) << text;
  EXPECT_TRUE(text.substr(resolve.size()).starts_with("acltest: can't load access control list '" +
                                                      path_ + "': "))
      << text;
}

// Follows one list through a good load, a bad edit, removal and repair, and then a bad file with
// no list to fall back on. Each write uses a later time, so the loader sees a changed file.
TEST_F(AclfileLoader, FailedReloadKeepsTheListInForce) {
  write_aclfile("permit 127.0.0.1\n", 1000000000);
  conn_state first;
  ASSERT_EQ(aclfile_loader(&first), 0);

  // A bad line at a reload: the connection gets the list in force, not the
  // one half read, and the failure is logged once for this state of the file.
  write_aclfile("allow 127.0.0.1\n", 1000000005);
  {
    captured_log log;
    conn_state failed;
    // With a list in force a failed reload still returns 0, so the connection goes on under the
    // old rules.
    EXPECT_EQ(aclfile_loader(&failed), 0);
    EXPECT_EQ(failed.acl_rules, first.acl_rules);
    conn_state again;
    EXPECT_EQ(aclfile_loader(&again), 0);
    EXPECT_EQ(again.acl_rules, first.acl_rules);
    EXPECT_EQ(log.text(), "acltest: can't load access control list '" + path_ +
                              "': Invalid argument\n"
                              "acltest: the aclfile '" + path_ + "' loaded before stays in force\n");
  }
  // Removed: logged once more, the list still in force.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  {
    captured_log log;
    conn_state removed;
    EXPECT_EQ(aclfile_loader(&removed), 0);
    // Repeats the call with the file still missing; the log below must hold the failure only once.
    EXPECT_EQ(aclfile_loader(&removed), 0);
    EXPECT_EQ(removed.acl_rules, first.acl_rules);
    EXPECT_EQ(log.text(), "acltest: can't load access control list '" + path_ +
                              "': No such file or directory\n"
                              "acltest: the aclfile '" + path_ + "' loaded before stays in force\n");
  }
  // A good file again is read at the next connection.
  write_aclfile("deny 127.0.0.1\n", 1000000010);
  conn_state mended;
  ASSERT_EQ(aclfile_loader(&mended), 0);
  ASSERT_NE(mended.acl_rules, first.acl_rules);
  EXPECT_EQ(mended.acl_rules->acls.size(), 1u);

  // Without a list in force (start-up) the failure is the loader's result.
  reset_aclfile_loader();
  write_aclfile("allow 127.0.0.1\n", 1000000020);
  captured_log log;
  // Both calls must fail: remembering a failure may silence its message, but must not turn the
  // result into success.
  EXPECT_EQ(aclfile_loader(nullptr), -1);
  EXPECT_EQ(aclfile_loader(nullptr), -1);
}

}  // namespace
}  // namespace mordane
