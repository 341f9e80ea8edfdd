// tests/e2e_startup_test.cc: the built programs starting up: where they listen by
// default, and how every start-up problem is reported on the log before exit 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

// Both programs start up alike; only their log label differs.
class Startup : public ::testing::TestWithParam<std::string> {
 protected:
  const std::string& program() const { return GetParam(); }
  // Runs the program on a configuration file holding text, to its end.
  run_result run_with_config(const std::string& text) {
    const std::string conf = dir.file("start.conf");
    EXPECT_TRUE(write_file(conf, text));
    return run_to_completion({.path = program(), .argv = {program(), conf}}, dir);
  }
  std::string label() const { return label_of(program(), program()); }

  temp_dir dir;
};

std::string program_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == mordane_gif_bin ? "MordaneGif" : "Mordane";
}

INSTANTIATE_TEST_SUITE_P(Programs, Startup, ::testing::Values(mordane_bin, mordane_gif_bin),
                         program_name);

TEST_P(Startup, MissingConfigurationFileEndsWithStatusOne) {
  // Started under another name: mordane labels its lines with the name it was
  // invoked by, mordane-gif always with its fixed label.
  const std::string invoked_as = "renamed-proxy";
  const std::string missing = dir.file("no-such.conf");
  const run_result r =
      run_to_completion({.path = program(), .argv = {invoked_as, missing}}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, label_of(program(), invoked_as) + ": can't open configuration file '" +
                       missing + "': No such file or directory\n");
}

// A directory opens for reading but holds no lines: it must not start the
// proxy with every default, filtering nothing.
TEST_P(Startup, ConfigurationThatIsADirectoryEndsWithStatusOne) {
  const std::string folder = dir.file("conf.d");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const run_result r = run_to_completion({.path = program(), .argv = {program(), folder}}, dir);
  EXPECT_FALSE(r.timed_out) << "the proxy started on a directory";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, label() + ": can't open configuration file '" + folder + "': Is a directory\n");
}

// Every value goes into request headers, the log or the status page; one
// holding a control character is refused before anything starts.
TEST_P(Startup, ControlCharacterInAValueEndsWithStatusOne) {
  const run_result r = run_with_config(
      "listen-address 127.0.0.1:" + std::to_string(free_port()) + "\nfrom me\x1b[31m@x\n");
  EXPECT_FALSE(r.timed_out) << "the proxy started";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, label() + ": control character in configuration file at line number 2:\n"
                             "from me\\x1b[31m@x\n");
}

TEST_P(Startup, UnknownDirectivesAreAllReportedBeforeExit) {
  // Reading goes on after an unknown name: every one is reported with its line
  // number and the raw line (comment and line end included), the last line has
  // no line feed, and nothing after the file is checked (the bad logfile is not).
  const std::string text =
      "# a comment line\n"
      "debug 1\n"
      "Frobnicate yes   # a comment\n"
      "\n"
      "logfile " + dir.file("missing/dir.log") + "\n"
      "wafer a=b\n"
      "bogus";
  const run_result r = run_with_config(text);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, label() + ": unrecognized directive in configuration file at line number 3:\n"
                             "Frobnicate yes   # a comment\n" +
                       label() + ": unrecognized directive in configuration file at line number 7:\n"
                                 "bogus");
}

TEST_P(Startup, ResourceProblemsAreAllReportedBeforeExit) {
  const std::string no_dir = dir.file("missing");
  const std::string good_log = dir.file("good.log");
  struct failing_start {
    const char* what;
    std::vector<std::string> lines;
    std::string out;      // expected standard output
    std::string logfile;  // expected contents of good.log, when it is used
  };
  const std::string bad_log = "can't open logfile '" + no_dir + "/x.log': No such file or directory\n";
  const std::string bad_jar = "can't open jarfile '" + no_dir + "/jar': No such file or directory\n";
  const std::string l = label() + ": ";
  std::string long_name = no_dir;
  for (int i = 0; i < 8; ++i) long_name += "/" + std::string(200, 'a' + i);
  const failing_start cases[] = {
      {"port zero", {"listen-address 127.0.0.1:0"}, l + "invalid bind port spec 127.0.0.1:0", ""},
      {"port letters", {"listen-address 127.0.0.1:abc"}, l + "invalid bind port spec 127.0.0.1:abc", ""},
      {"port too large", {"listen-address 127.0.0.1:99999"},
       l + "invalid bind port spec 127.0.0.1:99999", ""},
      {"negative port", {"listen-address :-5"}, l + "invalid bind port spec :-5", ""},
      {"an IPv6 address without brackets", {"listen-address ::1:8000"},
       l + "listen-address ::1:8000: write an IPv6 address in brackets, such as [::1]:8000\n",
       ""},
      {"a bare port number", {"listen-address 8000"},
       l + "listen-address 8000: a bare number is taken as a host name; write :8000 (every "
           "interface) or 127.0.0.1:8000\n",
       ""},
      {"logfile", {"logfile " + no_dir + "/x.log"}, l + bad_log, ""},
      // A long name is written whole, its error text after it.
      {"long logfile name", {"logfile " + long_name}, l + "can't open logfile '" + long_name +
                                                        "': No such file or directory\n", ""},
      {"jarfile", {"jarfile " + no_dir + "/jar"}, l + bad_jar, ""},
      // With a working logfile the jarfile message goes there.
      {"jarfile, logging to a file", {"logfile " + good_log, "jarfile " + no_dir + "/jar"}, "",
       l + bad_jar},
      {"all at once",
       {"jarfile " + no_dir + "/jar", "listen-address 127.0.0.1:0", "logfile " + no_dir + "/x.log"},
       l + bad_log + l + bad_jar + l + "invalid bind port spec 127.0.0.1:0", ""},
  };
  for (const failing_start& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(good_log.c_str());
    std::string text;
    for (const std::string& line : c.lines) text += line + "\n";
    const run_result r = run_with_config(text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(read_file(good_log), c.logfile);
  }
}

// The proxy fixture over both programs, for what needs one running.
class StartupListening : public ProxyTest, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(Programs, StartupListening,
                         ::testing::Values(mordane_bin, mordane_gif_bin), program_name);

TEST_P(StartupListening, SecondInstanceOnTheSamePortEndsWithStatusOne) {
  ASSERT_TRUE(start_proxy({}, GetParam()));
  const std::string conf = dir.file("second.conf");
  ASSERT_TRUE(write_file(conf, "listen-address 127.0.0.1:" + std::to_string(port) + "\n"));
  const run_result r =
      run_to_completion({.path = GetParam(), .argv = {GetParam(), conf}}, dir, wait_ms, "second");
  const std::string p = std::to_string(port);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, label() + ": can't bind 127.0.0.1:" + p +
                       ": Address already in use\n"
                       "There may be another mordane or some other proxy running on port " +
                       p + "\n");
  EXPECT_TRUE(proxy.running()) << "the first instance must keep running";
}

TEST_P(StartupListening, ListenAddressChoosesTheInterface) {
  struct listen_case {
    const char* host;          // before the colon
    std::uint32_t listens_on;  // host byte order
  };
  const listen_case cases[] = {
      {"127.0.0.1", INADDR_LOOPBACK},
      {"", INADDR_ANY},  // ":PORT": every interface
  };
  for (const listen_case& c : cases) {
    SCOPED_TRACE(std::string("listen-address ") + c.host + ":PORT");
    ASSERT_TRUE(start_proxy({}, GetParam(), c.host));
    EXPECT_EQ(listening_address(proxy.pid(), port), std::optional<std::uint32_t>(c.listens_on));
    origin_server origin({.pieces = {ok_response("served")}});
    const std::string got = fetch_raw(port, "GET " + origin.url("/") + " HTTP/1.0\r\n\r\n");
    EXPECT_NE(got.find("\r\n\r\nserved"), std::string::npos) << got;
  }
}

// True when nothing listens on 127.0.0.1:8000 (or on every interface at 8000).
bool port_8000_free() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8000);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

// An empty add-header would put an empty line into the request header, which
// ends it there and makes the rest the body of the request.
TEST_P(StartupListening, EmptyAddedHeaderIsIgnored) {
  origin_server origin({.pieces = {ok_response("served")}});
  ASSERT_TRUE(start_proxy({"add-header", "add-header X-Kept: 1", "add-header  \t"}, GetParam()));
  const std::string got = fetch_raw(port, "GET " + origin.url("/h") + " HTTP/1.0\r\nAccept: */*\r\n\r\n");
  EXPECT_NE(got.find("\r\n\r\nserved"), std::string::npos) << got;
  EXPECT_EQ(origin.request(0), "GET /h HTTP/1.0\r\nAccept: */*\r\nX-Kept: 1\r\nConnection: close\r\n\r\n");
}

class StartupDefaults : public ProxyTest {};

TEST_F(StartupDefaults, ListenAddressIsLoopbackPort8000) {
  if (!port_8000_free()) GTEST_SKIP() << "port 8000 is in use on this machine";
  // Without an argument no configuration is read; a listen-address naming only a
  // host keeps the default port.
  const std::string conf = dir.file("host-only.conf");
  ASSERT_TRUE(write_file(conf, "listen-address 127.0.0.1\n"));
  const std::vector<std::string> invocations[] = {{}, {conf}};
  for (const std::vector<std::string>& args : invocations) {
    SCOPED_TRACE(args.empty() ? "no argument" : "listen-address without a port");
    ASSERT_TRUE(start_proxy_args(args, 8000));
    EXPECT_EQ(listening_address(proxy.pid(), 8000),
              std::optional<std::uint32_t>(INADDR_LOOPBACK));
    origin_server origin({.pieces = {ok_response("default port")}});
    const std::string got = fetch_raw(8000, "GET " + origin.url("/") + " HTTP/1.0\r\n\r\n");
    EXPECT_NE(got.find("\r\n\r\ndefault port"), std::string::npos) << got;
    stop_proxy();
  }
}

}  // namespace
}  // namespace mordane::e2e
