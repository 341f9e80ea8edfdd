// tests/e2e_cli_test.cc: the command line of the built programs: --help,
// --version, --check CONFIG, options anywhere, what any other option or a
// stray word gets, and the names of the processes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/filters_support.h"
#include "tests/support/harness.h"
#include "tests/support/load_support.h"

namespace mordane::e2e {
namespace {

// Each test runs once per parameter value, the path of one of the two programs, so expected texts
// are built from name() and label() instead of being spelled out. A new fixture object is made for
// each test, so dir is new too, and tests can reuse file names such as check.conf without seeing
// each other's files.
class CommandLine : public ::testing::TestWithParam<std::string> {
 protected:
  const std::string& program() const { return GetParam(); }
  bool is_gif() const { return program() == mordane_gif_bin; }
  std::string name() const { return is_gif() ? "mordane-gif" : "mordane"; }
  // The tests expect name() in front of usage and option errors, and label() in front of what
  // --check reports. The two must not be swapped in a new expectation.
  std::string label() const { return label_of(program(), program()); }
  // The program's path becomes argv[0], so callers pass only the words behind it: run({"-x"})
  // starts the program with two arguments in argv.
  run_result run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to_completion({.path = program(), .argv = argv}, dir);
  }
  temp_dir dir;
};

// The result becomes the last part of the test's name, where gtest accepts only letters, digits
// and underscores. A path with slashes would be refused, hence the two fixed words.
std::string program_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == mordane_gif_bin ? "MordaneGif" : "Mordane";
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLine, ::testing::Values(mordane_bin, mordane_gif_bin),
                         program_name);

// True when a socket can bind 127.0.0.1:port, so nothing listens there.
bool port_free(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any failure counts as taken, even a bind on the -1 of a failed socket call, so true needs a
  // bind that really worked.
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // The bind ends with the socket, so the probe itself does not keep the port from the next
  // caller.
  close(fd);
  return free;
}

TEST_P(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
  const std::string help_words[] = {"--help", "-h"};
  // Empty until the first round stores the output of --help. In the second round -h must then give
  // the same text byte for byte.
  std::string first_help;
  for (const std::string& word : help_words) {
    SCOPED_TRACE(word);
    const run_result r = run({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 looks at the start only: it returns 0 when the output begins with the
    // text and npos otherwise. The other tests use the same form for "starts with".
    EXPECT_EQ(r.out.rfind("Usage: " + name() + " [CONFIG]\n", 0), 0u) << r.out;
    // Every option is named, with its operand.
    for (const char* named : {"-h, --help", "-V, --version", "--check CONFIG"})
      EXPECT_NE(r.out.find(named), std::string::npos) << named << "\n" << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    if (first_help.empty()) first_help = r.out;
    EXPECT_EQ(r.out, first_help);
  }
  const std::string version = is_gif() ? "mordane-gif 2.0.1-GIF\n" : "mordane 2.0.1\n";
  // Both letter cases are accepted here, although the help text is only asked to name -V.
  for (const std::string& word : {std::string("--version"), std::string("-v"), std::string("-V")}) {
    SCOPED_TRACE(word);
    const run_result r = run({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, version);
  }
}

TEST_P(CommandLine, OtherOptionsGetTheUsageAndStatusOne) {
  struct bad_line {
    std::vector<std::string> args;
    std::string problem;  // the first line on standard error
  };
  // Option names are compared with their case, so --Help is unknown, and a lone dash counts as an
  // option, not as a file name. An option given the wrong number of words is named in the message.
  const bad_line cases[] = {
      {{"-x"}, name() + ": unknown option '-x'\n"},
      {{"--frobnicate", "a.conf"}, name() + ": unknown option '--frobnicate'\n"},
      {{"-"}, name() + ": unknown option '-'\n"},
      {{"--Help"}, name() + ": unknown option '--Help'\n"},
      {{"--check"}, name() + ": --check needs CONFIG\n"},
      {{"--check", "a.conf", "b.conf"}, name() + ": too many arguments for --check\n"},
      {{"--version", "extra"}, name() + ": too many arguments for --version\n"},
  };
  for (const bad_line& c : cases) {
    // The first word labels the case, so each case needs at least one argument.
    SCOPED_TRACE(c.args[0]);
    const run_result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The problem and the usage line must stand together at the very start; the hint about --help
    // may follow anywhere behind them.
    EXPECT_EQ(r.err.rfind(c.problem + "Usage: " + name() + " [CONFIG]\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Try '" + name() + " --help' for more.\n"), std::string::npos) << r.err;
  }
}

TEST_P(CommandLine, CheckLoadsEveryRuleFileWithoutListening) {
  const int port = free_port();
  // The directive doubles as the file's name in dir. The number of rules leaves comment lines out:
  // the cookiefile text has four lines, one of them a comment, and counts 3.
  struct rule_file_case {
    const char* directive;
    std::string text;
    int rules;
  };
  // In the order the proxy loads them, whatever the order of the lines.
  const rule_file_case files[] = {
      {"cookiefile", "# sites\n>a.example\n<b.example\n~c.example\n", 3},
      {"blockfile", "ads.example\n~ads.example/ok\n", 2},
      {"trustfile", "+good.example\n", 1},
      {"forwardfile", ".  .  direct  .\n", 1},
      {"aclfile", "permit 127.0.0.1\n# none\n", 1},
  };
  std::string conf = "listen-address 127.0.0.1:" + std::to_string(port) + "\n" +
                     "logfile " + dir.file("proxy.log") + "\n";
  // Walking backwards puts aclfile first and cookiefile last in the configuration. The expected
  // report below is built forwards, so a report in the order of the configuration lines would
  // fail.
  for (auto it = std::rbegin(files); it != std::rend(files); ++it) {
    ASSERT_TRUE(write_rule_file(dir.file(it->directive), it->text));
    conf += std::string(it->directive) + " " + dir.file(it->directive) + "\n";
  }
  ASSERT_TRUE(write_file(dir.file("check.conf"), conf));
  const run_result r = run({"--check", dir.file("check.conf")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string expected;
  // One line per file, with the singular for exactly one: "2 rules" for blockfile, "1 rule" for
  // trustfile. The output is compared whole, so an extra line fails too.
  for (const rule_file_case& f : files)
    expected += label() + ": " + f.directive + " '" + dir.file(f.directive) + "': " +
                std::to_string(f.rules) + (f.rules == 1 ? " rule\n" : " rules\n");
  EXPECT_EQ(r.out, expected);
  // It read the configuration only: nothing listens, the log stays empty.
  EXPECT_TRUE(port_free(port));
  EXPECT_EQ(read_file(dir.file("proxy.log")), "");

  // No rule file at all: nothing to report, and the check passes.
  ASSERT_TRUE(write_file(dir.file("bare.conf"), "debug 1\n"));
  const run_result bare = run({"--check", dir.file("bare.conf")});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, "");
}

TEST_P(CommandLine, ExampleConfigurationPassesTheCheck) {
  // As make run starts it: from the top of the source tree, whose relative
  // file names the example configuration uses.
  const run_result r = run_to_completion(
      {.path = "/usr/bin/env",
       .argv = {"env", "--chdir=" + source_dir, program(), "--check", "examples/mordane.conf"}},
      dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  // Only directives and file names are looked for, not the numbers of rules, so the example files
  // can gain or lose rules without a change here.
  for (const char* file : {"cookiefile 'examples/cookiefile'", "blockfile 'examples/blockfile'",
                           "forwardfile 'examples/forwardfile'", "aclfile 'examples/aclfile'"})
    EXPECT_NE(r.out.find(file), std::string::npos) << file << "\n" << r.out;
}

TEST_P(CommandLine, CheckReportsWhatStartUpWouldAndStatusOne) {
  const std::string l = label() + ": ";
  const std::string missing = dir.file("no-such");
  // The first line is a good rule and the second has an unclosed parenthesis, so the check must go
  // past the first line to find the error.
  ASSERT_TRUE(write_rule_file(dir.file("bad-block"), "ok.example\nbad.example/(\n"));
  struct failing_check {
    const char* what;
    std::string conf;
    std::string out_starts;  // the start of standard output
  };
  // The expected texts stop where the exact wording behind them does not matter to the test;
  // "error compiling " leaves the details of the pattern error open.
  const failing_check cases[] = {
      {"missing rule file", "blockfile " + missing + "\n",
       l + "can't load blockfile '" + missing + "': No such file or directory\n"},
      {"bad rule line", "blockfile " + dir.file("bad-block") + "\n", l + "error compiling "},
      {"unknown directive", "bogus 1\n",
       l + "unrecognized directive in configuration file at line number 1:\nbogus 1\n"},
      {"bad port", "listen-address 127.0.0.1:0\n", l + "invalid bind port spec 127.0.0.1:0"},
      // With a logfile the problems still reach the person who asked.
      {"logging to a file", "logfile " + dir.file("p.log") + "\nblockfile " + missing + "\n",
       l + "can't load blockfile '" + missing + "'"},
  };
  for (const failing_check& c : cases) {
    SCOPED_TRACE(c.what);
    // The same file is written anew for each case, so a check sees only the directives of its own
    // case.
    ASSERT_TRUE(write_file(dir.file("check.conf"), c.conf));
    const run_result r = run({"--check", dir.file("check.conf")});
    EXPECT_EQ(r.status, 1);
    // Problems found by the check go to standard output with the rest of its report. Errors in the
    // command line itself, tested above, go to standard error instead.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
  }
  const run_result none = run({"--check", missing});
  EXPECT_EQ(none.status, 1);
  // Compared whole, not just at the start: with no configuration to read, nothing may follow this
  // one message.
  EXPECT_EQ(none.out, l + "can't open configuration file '" + missing +
                          "': No such file or directory\n");
}

TEST_P(CommandLine, OptionsStandAnywhereAndAStrayWordIsRefused) {
  const int port = free_port();
  ASSERT_TRUE(write_rule_file(dir.file("blockfile"), "ads.example\n"));
  const std::string conf = dir.file("p.conf");
  ASSERT_TRUE(write_file(conf, "listen-address 127.0.0.1:" + std::to_string(port) +
                                   "\nblockfile " + dir.file("blockfile") + "\n"));
  const std::string checked = label() + ": blockfile '" + dir.file("blockfile") + "': 1 rule\n";
  const std::string version = is_gif() ? "mordane-gif 2.0.1-GIF\n" : "mordane 2.0.1\n";
  const std::string n = name() + ": ";
  struct options_case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // "": nothing on standard output
    std::string err_starts;  // "": nothing on standard error
  };
  // The operands may stand before or behind the option. Two dashes end the options, so a later
  // --check or -v is a plain word and is refused as a second configuration file. The version
  // option takes no operand, which makes a lone conf in front of -v one argument too many.
  const options_case cases[] = {
      {{"--check", conf}, 0, checked, ""},
      {{conf, "--check"}, 0, checked, ""},
      {{conf, "--explain", "http://ads.example/x"}, 0, "route ", ""},
      {{"--explain", conf, "http://ads.example/x"}, 0, "route ", ""},
      {{"-v"}, 0, version, ""},
      {{conf, "-v"}, 1, "", n + "too many arguments for --version\n"},
      // A second word would otherwise leave a live proxy running unasked.
      {{conf, "extra"}, 1, "", n + "one configuration file only, not also 'extra'\n"},
      {{conf, "--", "--check"}, 1, "", n + "one configuration file only, not also '--check'\n"},
      {{"--", conf, "-v"}, 1, "", n + "one configuration file only, not also '-v'\n"},
      {{"--check", conf, "--version"}, 1, "", n + "one option at a time, not --check and --version\n"},
      {{conf, "--chek"}, 1, "", n + "unknown option '--chek'\n"},
  };
  for (const options_case& c : cases) {
    // All words go into the label because several cases begin with the same one, such as conf or
    // --check.
    std::string shown;
    for (const std::string& word : c.args) shown += word + " ";
    SCOPED_TRACE(shown);
    const run_result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.out_starts.empty())
      EXPECT_EQ(r.out, "");
    else
      EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    if (c.err_starts.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind(c.err_starts + "Usage: " + name() + " [CONFIG]\n", 0), 0u) << r.err;
    }
    // Looked at after each case, the successful ones included: the configuration names a usable
    // port, so a run that started the proxy by mistake could show up here.
    EXPECT_TRUE(port_free(port)) << "something listens on the configured port";
  }
}

TEST_P(CommandLine, CheckFailsOnALineStartUpSkips) {
  // Start-up skips a forwardfile line without four fields after a message;
  // the check counts what the file still holds and fails.
  ASSERT_TRUE(write_rule_file(dir.file("forwardfile"), ".  .  direct  .\nexample.com direct\n"));
  ASSERT_TRUE(write_file(dir.file("p.conf"), "forwardfile " + dir.file("forwardfile") + "\n"));
  const run_result r = run({"--check", dir.file("p.conf")});
  // The check fails although one rule was loaded: the first line has its four fields, while
  // "example.com direct" has only two. The count of 1 is still reported.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error in forwardfile: example.com direct\n");
  EXPECT_EQ(r.out, label() + ": forwardfile '" + dir.file("forwardfile") + "': 1 rule\n");
}

// The process name of pid, from /proc.
std::string process_name(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  // The kernel ends comm with a newline, which would spoil a plain comparison. An empty text is
  // left alone, since back() needs at least one character.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

class ProcessNames : public ProxyTest {};

TEST_F(ProcessNames, OnlyTheListenerIsCalledMordane) {
  // Long-lived workers, and a fresh child per connection.
  for (const std::vector<std::string>& directives :
       {std::vector<std::string>{}, std::vector<std::string>{"fork-per-connection"}}) {
    SCOPED_TRACE(directives.empty() ? "workers" : directives[0]);
    ASSERT_TRUE(start_proxy(directives));
    // A connection the proxy has taken and waits on for the rest of its header.
    raw_client browser(port);
    ASSERT_TRUE(browser.connected());
    ASSERT_TRUE(browser.send("GET http://127.0.0.1:1/ HTTP/1.0\r\n"));
    const auto deadline = steady::now() + std::chrono::milliseconds(wait_ms);
    // The child may appear a little after the connection is made, so this polls every 10 ms until
    // one exists or the deadline passes. The assertion on children below then catches the timeout.
    while (children_of(proxy.pid()).empty() && ms_until(deadline) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<pid_t> children = children_of(proxy.pid());
    ASSERT_FALSE(children.empty());
    EXPECT_EQ(process_name(proxy.pid()), "mordane");
    for (const pid_t child : children) EXPECT_EQ(process_name(child), "mordane-worker") << child;

    // What the README tells a person to type finds the listener and none of
    // its children; the children answer to their own name.
    const std::string parent = std::to_string(proxy.pid());
    // With -x the whole name must match, so mordane does not also find mordane-worker. Other
    // processes of that name may run on the machine, so the listener is looked for among the
    // results, not expected to be the only one.
    const run_result all =
        run_to_completion({.path = "/usr/bin/pgrep", .argv = {"pgrep", "-x", "mordane"}}, dir);
    // The newlines on both sides make the pid match a whole line: 123 must not be found inside
    // 1234 or 4123. The one put in front covers the first line.
    EXPECT_NE(("\n" + all.out).find("\n" + parent + "\n"), std::string::npos) << all.out;
    const run_result listener = run_to_completion(
        {.path = "/usr/bin/pgrep", .argv = {"pgrep", "-x", "-P", parent, "mordane"}}, dir);
    // pgrep exits with 1 when nothing matched, so no child of the listener may carry the
    // listener's own name.
    EXPECT_EQ(listener.status, 1) << listener.out;
    const run_result workers = run_to_completion(
        {.path = "/usr/bin/pgrep", .argv = {"pgrep", "-x", "-P", parent, "mordane-worker"}}, dir);
    EXPECT_EQ(workers.status, 0);
    EXPECT_NE(workers.out, "");
  }
}

}  // namespace
}  // namespace mordane::e2e
