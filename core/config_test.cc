// core/config_test.cc: the configuration reader, its directive table and the
// listen specification, and what start-up refuses of the configuration's
// authority and inspectfile.
#include "core/config.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/startup.h"
#include "filters/pages.h"
#include "http/encode.h"
#include "http/parsers.h"
#include "rules/loaders.h"
#include "rules/status.h"
#include "tests/support/support.h"
#include "tls/authority.h"

namespace mordane {
namespace {

// Fresh settings and status-page texts, log_stream captured in memory.
class Configuration : public ::testing::Test {
 protected:
  // The settings, listen_spec and proxy_args are globals that read_configuration writes to, so a
  // value left by one test would show up in the next; they are reset here and again in TearDown.
  void SetUp() override {
    settings = proxy_settings{};
    listen_spec.reset();
    proxy_args = proxy_args_texts{};
    // Messages of the reader begin with program_label; fixing it lets the expected texts start
    // with "mordane: " whatever the test binary is called.
    saved_label_ = program_label;
    program_label = "mordane";
    saved_stream_ = log_stream;
    // The stream allocates the buffer itself and writes its address and length into buffer_ and
    // size_, but brings them up to date only on a flush or close.
    capture_ = open_memstream(&buffer_, &size_);
    ASSERT_NE(capture_, nullptr);
    log_stream = capture_;
  }
  // The order matters: log_stream goes back first so that nothing writes to a closed stream, and
  // the buffer is freed after fclose, which may still write to it or move it.
  void TearDown() override {
    log_stream = saved_stream_;
    program_label = saved_label_;
    fclose(capture_);
    free(buffer_);
    settings = proxy_settings{};
    listen_spec.reset();
    proxy_args = proxy_args_texts{};
  }
  // Reads text as a configuration file; the count of unrecognized directives.
  int read(const std::string& text) {
    FILE* file = tmpfile();
    EXPECT_NE(file, nullptr);
    // An ASSERT cannot be used in a function that returns a value, so a failed tmpfile is reported
    // above and ends here with -1, a count the reader cannot return.
    if (file == nullptr) return -1;
    fwrite(text.data(), 1, text.size(), file);
    // Going from writing to reading the same stream needs a reposition in between; this one also
    // flushes the text and puts the reader at its first line.
    rewind(file);
    // The count also takes in lines refused for their value, which is why the tests of ranges and
    // control characters expect 1 from a known directive.
    const int unrecognized = read_configuration(file);
    fclose(file);
    return unrecognized;
  }
  std::string logged() {
    // Without the flush buffer_ and size_ would be stale. The text returned is everything logged
    // since SetUp, so a loop that checks one case at a time must cut off what was there before.
    fflush(capture_);
    return std::string(buffer_, size_);
  }

 private:
  std::string saved_label_;
  FILE* saved_stream_ = nullptr;
  FILE* capture_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

using ReadConfiguration = Configuration;

// Ends each line with CR LF, so the tests that use it also check that the reader drops the CR and
// does not keep it in the value.
std::string joined(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

TEST_F(ReadConfiguration, CopiesValuesIntoTheirSettings) {
  using text_setting = std::optional<std::string> proxy_settings::*;
  // A pointer to member names the setting a case should fill, so one loop can check directives
  // that write to different fields.
  struct copied {
    const char* file;
    text_setting setting;
    const char* value;
  };
  // The cases hold the line rules: a '#' cuts the line even inside a word ("a#b" gives "a"),
  // blanks around name and value go, names ignore case, a last line needs no line end, and a
  // repeated directive overwrites. A bare "from" sets an empty text, which differs from a setting
  // never given.
  const copied cases[] = {
      {"trustfile /etc/trust\n", &proxy_settings::trustfile_name, "/etc/trust"},
      {"TrustFile \t/etc/t \t \n", &proxy_settings::trustfile_name, "/etc/t"},
      {"logfile /var/log/m.log # where the log goes\n", &proxy_settings::logfile_name,
       "/var/log/m.log"},
      {"logfile a#b\n", &proxy_settings::logfile_name, "a"},
      {"cookiefile cookies\r\n", &proxy_settings::cookiefile_name, "cookies"},
      {"\t  jarfile\t jar  ", &proxy_settings::jarfile_name, "jar"},
      {"blockfile one\nblockfile two\n", &proxy_settings::blockfile_name, "two"},
      {"forwardfile fwd\n", &proxy_settings::forwardfile_name, "fwd"},
      {"ACLFILE acl\n", &proxy_settings::aclfile_name, "acl"},
      {"user-agent Mozilla/5.0 (X11; free)\n", &proxy_settings::user_agent_setting,
       "Mozilla/5.0 (X11; free)"},
      {"referer .\n", &proxy_settings::referrer_setting, "."},
      {"referrer @\n", &proxy_settings::referrer_setting, "@"},
      {"referrer first\nReferer second\n", &proxy_settings::referrer_setting, "second"},
      {"from\n", &proxy_settings::from_setting, ""},
      {"from   \n", &proxy_settings::from_setting, ""},
  };
  for (const copied& c : cases) {
    SCOPED_TRACE(c.file);
    // Without this reset a value left by an earlier case could satisfy a later one whose directive
    // did nothing.
    settings = proxy_settings{};
    EXPECT_EQ(read(c.file), 0);
    // Stops the test before the next line dereferences an optional that was never set.
    ASSERT_TRUE((settings.*c.setting).has_value());
    EXPECT_EQ(*(settings.*c.setting), c.value);
  }
  EXPECT_EQ(logged(), "");
}

// The flags are combined with a bitwise or: 1 and 2 give 3, 16 and 8 give 24, but 1 given twice
// stays 1 where a sum would give 2.
TEST_F(ReadConfiguration, DebugValuesAreOredAsDecimals) {
  struct debug_case {
    const char* file;
    int flags;
  };
  // The number is read from the leading digits: "16abc" gives 16, "0x10" stops at the x and gives
  // 0, and a text without digits gives 0.
  const debug_case cases[] = {
      {"Debug 1\nDEBUG 2\n", 3},
      {"debug 1\ndebug 1\n", 1},
      {"debug 16 # raw copies\ndebug 8\n", 24},
      {"debug 16abc\n", 16},
      {"debug none\n", 0},
      {"debug 0x10\n", 0},
      {"debug\n", 0},
  };
  for (const debug_case& c : cases) {
    SCOPED_TRACE(c.file);
    settings = proxy_settings{};
    // Unlike the directives with a range, debug refuses no number, so even "debug none" is not
    // counted as an error.
    EXPECT_EQ(read(c.file), 0);
    EXPECT_EQ(settings.debug_flags, c.flags);
  }
}

// The presence of the line is what counts: "single-threaded no" still turns forking off and
// "suppress-vanilla-wafer 0" still suppresses. To leave a switch alone, the line must be absent.
TEST_F(ReadConfiguration, SwitchesIgnoreTheirValues) {
  EXPECT_EQ(read(joined({"single-threaded no", "add-forwarded-header", "suppress-vanilla-wafer 0",
                         "hide-console 1"})),
            0);
  EXPECT_EQ(settings.fork_per_connection, 0);
  EXPECT_EQ(settings.forwarded_header_on, 1);
  EXPECT_EQ(settings.no_default_wafer, 1);
  EXPECT_EQ(logged(), "");
}

TEST_F(ReadConfiguration, ProcessLimitsTakeWholeNumbersInRange) {
  EXPECT_EQ(read(joined({"fork-per-connection no", "max-clients 32", "request-timeout 0",
                         "response-timeout 0", "idle-timeout 300"})),
            0);
  EXPECT_EQ(settings.fresh_child_per_connection, 1);
  // The directive fork-per-connection sets fresh_child_per_connection; the field
  // fork_per_connection, despite its name, belongs to single-threaded, which clears it. It must
  // therefore still hold its default here.
  EXPECT_EQ(settings.fork_per_connection, 1);
  EXPECT_EQ(settings.max_clients, 32);
  EXPECT_EQ(settings.request_timeout, 0);
  EXPECT_EQ(settings.response_timeout, 0);
  EXPECT_EQ(settings.idle_timeout, 300);
  EXPECT_EQ(logged(), "");

  // The cases take the ways whole_number can refuse: below the range (0, -1), above it (4097), an
  // empty value, text after the digits (12x, 5s, and 1e3, which stops after the 1), and a number
  // too big for an int.
  struct refused {
    const char* line;
    const char* message;
  };
  // Each refusal names the line, as the other configuration errors do.
  const refused cases[] = {
      {"max-clients 0", "max-clients needs a whole number from 1 to 4096, not '0'"},
      {"max-clients 4097", "max-clients needs a whole number from 1 to 4096, not '4097'"},
      {"max-clients", "max-clients needs a whole number from 1 to 4096, not ''"},
      {"max-clients 12x", "max-clients needs a whole number from 1 to 4096, not '12x'"},
      {"request-timeout -1", "request-timeout needs a whole number from 0 to 1000000, not '-1'"},
      {"idle-timeout 1e3", "idle-timeout needs a whole number from 0 to 1000000, not '1e3'"},
      {"response-timeout 5s",
       "response-timeout needs a whole number from 0 to 1000000, not '5s'"},
      {"idle-timeout 99999999999",
       "idle-timeout needs a whole number from 0 to 1000000, not '99999999999'"},
  };
  for (const refused& c : cases) {
    SCOPED_TRACE(c.line);
    settings = proxy_settings{};
    // The captured log grows over the whole loop; its length before the read marks where this
    // case's message starts.
    const std::size_t before = logged().size();
    // The comment line in front puts the refused line second, so the expected "line number 2" also
    // shows that skipped lines are counted.
    EXPECT_EQ(read("# limits\n" + std::string(c.line) + "\n"), 1);
    EXPECT_EQ(logged().substr(before), std::string("mordane: ") + c.message +
                                           ", in configuration file at line number 2:\n" +
                                           c.line + "\n");
    // whole_number writes to the setting after its checks have passed, so a refused value leaves
    // the default in force instead of a clamped or partly read number.
    EXPECT_EQ(settings.max_clients, 2048);  // the defaults stay
    EXPECT_EQ(settings.request_timeout, 60);
    EXPECT_EQ(settings.response_timeout, 300);
    EXPECT_EQ(settings.idle_timeout, 600);
  }
}

TEST_F(ReadConfiguration, DefaultsStayWithoutDirectives) {
  // Four kinds of line without a directive: a comment, an empty line, one of blanks, and a
  // directive behind a '#'. None of them counts as an error.
  EXPECT_EQ(read("# nothing but comments\n\n \t \n#debug 2\n"), 0);
  EXPECT_EQ(settings.debug_flags, 0);
  EXPECT_EQ(settings.fork_per_connection, 1);
  EXPECT_FALSE(settings.logfile_name.has_value());
  EXPECT_FALSE(listen_spec.has_value());
  EXPECT_EQ(settings.listen_port, 8000);
  // The reader skips a line without a name before it calls record_config_line; recording earlier
  // would put empty entries on the page.
  EXPECT_EQ(proxy_args.settings, "");  // skipped lines are not shown on the status page
}

TEST_F(ReadConfiguration, ListsKeepTheOrderOfTheLines) {
  EXPECT_EQ(read(joined({"wafer a=1", "add-header X-One: 1", "wafer b=2 # second",
                         "trust_info_url http://one.test/", "add-header X-Two: 2",
                         "trust_info_url http://two.test/"})),
            0);
  // text_list_join writes CR LF after each item, the last included, so the expected text shows
  // both the order and where one item ends.
  EXPECT_EQ(text_list_join(settings.wafer_texts), "a=1\r\nb=2\r\n");
  EXPECT_EQ(text_list_join(settings.added_headers), "X-One: 1\r\nX-Two: 2\r\n");
  EXPECT_EQ(text_list_join(settings.trust_info_links), "http://one.test/\r\nhttp://two.test/\r\n");

  // Each blocklist line adds a list; none replaces another.
  EXPECT_EQ(read(joined({"blocklist /lists/hosts", "BlockList /lists/ads.txt # domains",
                         "blocklist /lists/hosts"})),
            0);
  // The same name given twice is kept twice: append_value does not look for duplicates.
  EXPECT_EQ(text_list_join(settings.blocklist_names),
            "/lists/hosts\r\n/lists/ads.txt\r\n/lists/hosts\r\n");
}

TEST_F(ReadConfiguration, KeepsTheListenSpecificationForLater) {
  EXPECT_EQ(read("listen-address 127.0.0.2:8001\nlisten-address :9000 # all\n"), 0);
  // The second line has replaced the first, as listen-address copies and does not append; its
  // comment and the blank before it are gone from the value.
  ASSERT_TRUE(listen_spec.has_value());
  EXPECT_EQ(*listen_spec, ":9000");
  EXPECT_EQ(settings.listen_port, 8000);  // split only at start-up
}

TEST_F(ReadConfiguration, UnknownDirectivesAreReportedWithTheRawLine) {
  const std::string file =
      "debug 1\n"
      "\n"
      "Bogus value  # comment\n"
      "wafer w=1\n"
      "  listen_address 1\r\n"
      "blockfile b";
  EXPECT_EQ(read(file), 2);
  // This message prints the raw line, comment and leading blanks included, and adds no line feed
  // of its own; the CR LF after "listen_address 1" comes from the file.
  EXPECT_EQ(logged(),
            "mordane: unrecognized directive in configuration file at line number 3:\n"
            "Bogus value  # comment\n"
            "mordane: unrecognized directive in configuration file at line number 5:\n"
            "  listen_address 1\r\n");
  // Reading went on after them.
  EXPECT_EQ(text_list_join(settings.wafer_texts), "w=1\r\n");
  ASSERT_TRUE(settings.blockfile_name.has_value());
  EXPECT_EQ(*settings.blockfile_name, "b");
}

// An empty add-header would end every request header at that line.
TEST_F(ReadConfiguration, EmptyAddedHeaderIsIgnored) {
  // The third line has only blanks and a comment after the name, which leaves the same empty value
  // as the second. Neither is counted as an error, and the headers around them keep their order.
  EXPECT_EQ(read(joined({"add-header X-One: 1", "add-header", "add-header \t  # none",
                         "add-header X-Two: 2"})),
            0);
  EXPECT_EQ(text_list_join(settings.added_headers), "X-One: 1\r\nX-Two: 2\r\n");
  EXPECT_EQ(logged(), "");
}

// A value goes into request headers, the log and the status page: a control
// character other than a tab is refused, the line shown with it spelled out.
TEST_F(ReadConfiguration, ControlCharactersInValuesAreRefused) {
  struct control_case {
    std::string line;
    std::string shown;  // as the message shows the line
  };
  // The raw line is what gets quoted, so the wafer case shows its comment too, while the line end
  // is dropped and the message adds its own. \x0b and \x0c are not blanks to the reader, so they
  // are not trimmed away before the check.
  const control_case refused[] = {
      {"from a\x1b[2Jb\n", "from a\\x1b[2Jb"},
      {"user-agent x\x01y\r\n", "user-agent x\\x01y"},
      {"add-header X-A: \x7f\n", "add-header X-A: \\x7f"},
      {"wafer a=\x0b=1 # comment\n", "wafer a=\\x0b=1 # comment"},
      {"blockfile \x0c", "blockfile \\x0c"},
  };
  for (const control_case& c : refused) {
    SCOPED_TRACE(c.shown);
    settings = proxy_settings{};
    const std::string before = logged();
    // The valid debug line comes first so that the loop can also show that a refusal skips its own
    // line and no other.
    EXPECT_EQ(read("debug 1\n" + c.line), 1);
    EXPECT_EQ(logged().substr(before.size()),
              "mordane: control character in configuration file at line number 2:\n" + c.shown +
                  "\n");
    EXPECT_FALSE(settings.from_setting || settings.user_agent_setting || settings.blockfile_name);
    // The check runs before the row's apply, so a refused value must not have reached a list
    // either.
    EXPECT_TRUE(settings.added_headers.items.empty() && settings.wafer_texts.items.empty());
    EXPECT_EQ(settings.debug_flags, 1);
  }
  // A tab is a blank, also inside a value; a control character in a comment is cut off.
  settings = proxy_settings{};
  // The comment is cut off before the value is checked, so the escape behind the '#' never becomes
  // part of a value.
  EXPECT_EQ(read("user-agent a\tb\nfrom me # \x1b\n"), 0);
  EXPECT_EQ(settings.user_agent_setting, std::optional<std::string>("a\tb"));
  EXPECT_EQ(settings.from_setting, std::optional<std::string>("me"));
}

TEST_F(ReadConfiguration, OverlongLineIsReadInPieces) {
  // 5119 characters fit one read: "wafer " and 5113 letters; the rest of the
  // physical line is a line of its own, without a directive that exists.
  const std::string file = "wafer " + std::string(6000, 'a') + "\ndebug 2\n";
  EXPECT_EQ(read(file), 1);
  EXPECT_EQ(text_list_join(settings.wafer_texts), std::string(5113, 'a') + "\r\n");
  EXPECT_EQ(logged(),
            "mordane: unrecognized directive in configuration file at line number 2:\n" +
                std::string(887, 'a') + "\n");
  // The second piece ended at the real line feed, so the next read starts cleanly at "debug 2".
  EXPECT_EQ(settings.debug_flags, 2);
}

TEST_F(ReadConfiguration, EveryDirectiveLineGoesToTheStatusPage) {
  // The unknown "mystery" counts as an error yet must still be shown, because the reader records a
  // line before it looks the name up in the table.
  EXPECT_EQ(read("# top\nDEBUG 1\n\nmystery <x>\nsingle-threaded\n"), 1);
  const std::string& shown = proxy_args.settings;
  const std::size_t debug_at = shown.find("zqw2man.html#debug\">debug</a> 1<br>\n");
  // The value "<x>" must arrive escaped, or text from the configuration would become markup on the
  // page.
  const std::size_t mystery_at = shown.find("zqw2man.html#mystery\">mystery</a> &lt;x&gt;<br>\n");
  const std::size_t switch_at =
      shown.find("zqw2man.html#single-threaded\">single-threaded</a> <br>\n");
  EXPECT_NE(debug_at, std::string::npos) << shown;
  EXPECT_NE(mystery_at, std::string::npos) << shown;
  EXPECT_NE(switch_at, std::string::npos) << shown;
  // Comparing the positions checks that the page keeps the order of the file.
  EXPECT_LT(debug_at, mystery_at);
  EXPECT_LT(mystery_at, switch_at);
  EXPECT_EQ(shown.find("top"), std::string::npos);
}

// The manual page the status page links to lists every directive of the
// reader's table with its meaning.
TEST(DirectiveTable, EveryDirectiveHasItsMeaningOnTheManualPage) {
  // The manual page takes its rows from the global configuration_directives, which
  // load_configuration normally sets; the table is put there by hand and the former value kept.
  const directive_row* const named = std::exchange(configuration_directives, directive_table);
  request_info req;
  parse_request_line("GET http://mordane.invalid/ht/en/zqw2man.html HTTP/1.0", req);
  conn_state conn;
  const std::optional<std::string> page = find_intercept_page(req, conn);
  // Restored before the first ASSERT, since a failing one leaves the test at once and would leave
  // the global changed for later tests.
  configuration_directives = named;
  ASSERT_TRUE(page);
  // The table has no length of its own: a row whose name is null ends it, so new rows must go
  // before that one.
  for (const directive_row* row = directive_table; row->name != nullptr; ++row) {
    SCOPED_TRACE(row->name);
    ASSERT_NE(row->meaning, nullptr) << "a directive without its meaning";
    // The anchor carries the directive's name because the status page links to "zqw2man.html#" and
    // that name. The meaning is compared escaped, as some hold quotes and other characters with a
    // role in HTML.
    EXPECT_NE(page->find(std::string("<a name=\"") + row->name + "\"><strong>" + row->name +
                         "</strong></a></dt>\n<dd>" + html_escape(row->meaning)),
              std::string::npos);
  }
}

using ApplyListenSpec = Configuration;

TEST_F(ApplyListenSpec, SplitsHostAndPort) {
  struct split {
    const char* spec;
    std::optional<std::string> host;
    int port;
  };
  // An empty host becomes nullopt, and a missing or empty port keeps the 8000 already in the
  // settings: "localhost:" has nothing after its colon. The colons inside brackets must not be
  // taken for the port's.
  const split cases[] = {
      {":9000", std::nullopt, 9000},
      {"127.0.0.2:8123", "127.0.0.2", 8123},
      {"localhost", "localhost", 8000},
      {"localhost:", "localhost", 8000},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"", std::nullopt, 8000},
      // An IPv6 address in its brackets, kept with them.
      {"[::1]:8123", "[::1]", 8123},
      {"[::]:9000", "[::]", 9000},
      {"[2001:db8::1]", "[2001:db8::1]", 8000},
      {"[::ffff:127.0.0.1]:", "[::ffff:127.0.0.1]", 8000},
  };
  for (const split& c : cases) {
    SCOPED_TRACE(c.spec);
    settings = proxy_settings{};
    EXPECT_EQ(apply_listen_spec(std::string(c.spec)), 0);
    EXPECT_EQ(settings.listen_host, c.host);
    EXPECT_EQ(settings.listen_port, c.port);
  }
  EXPECT_EQ(logged(), "");
}

TEST_F(ApplyListenSpec, WithoutSpecificationListensOnLoopbackPort8000) {
  EXPECT_EQ(apply_listen_spec(std::nullopt), 0);
  // No specification keeps the loopback default, whereas an empty one, as in the test above,
  // clears the host and so means every interface.
  EXPECT_EQ(settings.listen_host, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(settings.listen_port, 8000);
}

TEST_F(ApplyListenSpec, RejectsPortsOutsideTheTcpRange) {
  // Both ends of the range are passed by one (0 and 65536); a port that is no number or far too
  // long must also end outside 1 to 65535 and be refused, not fall back to 8000.
  const char* const rejected[] = {"host:0", "host:abc", "host:-1", "host:65536", ":99999999999"};
  std::string expected;
  for (const char* spec : rejected) {
    SCOPED_TRACE(spec);
    settings = proxy_settings{};
    EXPECT_EQ(apply_listen_spec(std::string(spec)), -1);
    // The log is not cut for each case here; the messages are collected and compared in one piece
    // after the loop.
    expected += std::string("mordane: invalid bind port spec ") + spec;
  }
  EXPECT_EQ(logged(), expected);  // the message has no line feed of its own
}

TEST_F(ApplyListenSpec, NamesWhatIsWrongWithAnIpv6AddressOrABareNumber) {
  const std::string unbracketed = ": write an IPv6 address in brackets, such as [::1]:8000\n";
  const std::string brackets = ": the brackets must hold an IPv6 address and nothing but a port "
                               "may follow them, as in [::1]:8000\n";
  // More than one colon without a leading bracket gives the first message, so "::1:8000" is never
  // split. A bracket left open, text straight after it, or an IPv4 address or name inside gives
  // the second.
  const struct {
    const char* spec;
    std::string message;
  } cases[] = {
      {"::1", "mordane: listen-address ::1" + unbracketed},
      {"::1:8000", "mordane: listen-address ::1:8000" + unbracketed},
      {"[::1", "mordane: listen-address [::1" + brackets},
      {"[::1]8000", "mordane: listen-address [::1]8000" + brackets},
      {"[127.0.0.1]:8000", "mordane: listen-address [127.0.0.1]:8000" + brackets},
      {"[localhost]:8000", "mordane: listen-address [localhost]:8000" + brackets},
      {"8000", "mordane: listen-address 8000: a bare number is taken as a host name; "
               "write :8000 (every interface) or 127.0.0.1:8000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    settings = proxy_settings{};
    const std::size_t before = logged().size();
    EXPECT_EQ(apply_listen_spec(std::string(c.spec)), -1);
    EXPECT_EQ(logged().substr(before), c.message);
  }
}

// The local authority and the inspectfile: every reason start-up refuses
// them, each message naming the file it is about, and what it accepts.
class InspectionStartup : public Configuration {
 protected:
  // Two authorities are made: "ca" may vouch for the listed names and addresses only, "other" is
  // made with an empty list and so has no such limit. The tests pick one by its folder.
  void SetUp() override {
    Configuration::SetUp();
    reset_loaders();
    std::string problem;
    ASSERT_TRUE(make_authority(dir.file("ca"), {"example.test", "127.0.0.1", "2001:db8::/32"},
                               &problem))
        << problem;
    ASSERT_TRUE(make_authority(dir.file("other"), {}, &problem)) << problem;
  }
  void TearDown() override {
    reset_loaders();
    inspect_domain_permitted = nullptr;
    // The base class puts log_stream back before the temporary log is closed below; the other way
    // round it would point to a closed file.
    Configuration::TearDown();
    if (log_file_ != nullptr) fclose(log_file_);
  }
  // Start-up makes the log unbuffered, which a memory stream does not take:
  // these tests log to a temporary file.
  std::string start_log() {
    // Before the first start there is no file yet; an empty text lets a caller take its length all
    // the same.
    if (log_file_ == nullptr) return "";
    fflush(log_file_);
    std::string text;
    rewind(log_file_);
    char piece[4096];
    std::size_t n;
    while ((n = fread(piece, 1, sizeof piece, log_file_)) > 0) text.append(piece, n);
    // Reading moved the position the log writes at; going back to the end makes later messages
    // follow the earlier ones.
    fseek(log_file_, 0, SEEK_END);
    return text;
  }
  // load_configuration of the configuration text (and the inspectfile's lines).
  int start(const std::string& config, const std::string& inspectfile = "") {
    // The inspectfile is written even when empty or unused; it takes effect only if the
    // configuration names it through with_inspectfile.
    EXPECT_TRUE(support::write_file(dir.file("inspect"), inspectfile));
    EXPECT_TRUE(support::write_file(dir.file("conf"), config));
    reset_loaders();
    settings = proxy_settings{};
    // One file serves all starts of a test and is not emptied between them, so a caller that wants
    // one start's messages must note the length first.
    if (log_file_ == nullptr) log_file_ = tmpfile();
    log_stream = log_file_;
    return load_configuration(dir.file("conf").c_str(), false);
  }
  std::string with_ca() const { return "ca-dir " + dir.file("ca") + "\n"; }
  std::string with_inspectfile() const { return "inspectfile " + dir.file("inspect") + "\n"; }
  support::temp_dir dir;

 private:
  FILE* log_file_ = nullptr;
};

TEST_F(InspectionStartup, RefusesWhatCannotBeTrusted) {
  const std::string key = dir.file("ca/ca.key");
  struct refusal {
    const char* what;
    std::string config;
    std::string inspect_lines;
    // Damages the authority's files just before the start; the cases whose fault lies in the
    // configuration or inspectfile leave it empty.
    std::function<void()> spoil;
    std::string message;  // the file named, and why
  };
  const std::string ca_key = dir.file("ca/ca.key");
  const std::string ca_pem = dir.file("ca/ca.pem");
  const std::string inspect = dir.file("inspect");
  const refusal cases[] = {
      {"key readable by others", with_ca(), "", [&] { chmod(key.c_str(), 0644); },
       "'" + ca_key + "' is open to group or others (mode 0644)"},
      {"key of another user", with_ca(), "",
       [&] { ASSERT_EQ(geteuid() == 0 ? chown(key.c_str(), 65534, 65534) : 0, 0); },
       "'" + ca_key + "' is not owned by the user"},
      {"no authority in the folder", "ca-dir " + dir.file("none") + "\n", "", [] {},
       "can't read the authority's certificate '" + dir.file("none/ca.pem") + "'"},
      {"key unreadable", with_ca(), "", [&] { unlink(key.c_str()); },
       "can't read the authority's key '" + ca_key + "': No such file or directory"},
      {"certificate unreadable", with_ca(), "", [&] { support::write_file(ca_pem, "x\n"); },
       "the authority's certificate '" + ca_pem + "' holds no certificate"},
      {"inspectfile without ca-dir", with_inspectfile(), "example.test\n", [] {},
       "inspectfile '" + inspect + "' needs a ca-dir"},
      {"a line outside the constraints", with_ca() + with_inspectfile(),
       "example.test\nother.test\n", [] {},
       "inspectfile line 2: 'other.test' is outside the names the authority may vouch for\n"
       "mordane: can't load inspectfile '" + inspect + "': Invalid argument"},
      {"an IPv6 address outside the constraints", with_ca() + with_inspectfile(),
       "[2001:db8::1]\n[::1]:443\n", [] {},
       "inspectfile line 2: '[::1]:443' is outside the names the authority may vouch for"},
      {"a line for every host", with_ca() + with_inspectfile(), "*\n", [] {},
       "can't load inspectfile '" + inspect + "'"},
      {"a line with a path", with_ca() + with_inspectfile(), "example.test/x\n", [] {},
       "inspectfile line 1: 'example.test/x' has a path"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a file to another user takes root, so without it this case could not be set up and is
    // skipped.
    if (geteuid() != 0 && std::string_view(c.what) == "key of another user") continue;
    // Key and certificate are saved before the damage and written back after the case, so that the
    // next one starts from a working authority and fails for its own reason.
    const std::string key_text = support::read_file(ca_key);
    const std::string pem_text = support::read_file(ca_pem);
    c.spoil();
    const std::size_t logged_before = start_log().size();
    EXPECT_EQ(start(c.config, c.inspect_lines), 1);
    const std::string logged_now = start_log().substr(logged_before);
    EXPECT_NE(logged_now.find(c.message), std::string::npos) << logged_now;
    // The key is removed first because writing over it would keep a foreign owner; a new file
    // belongs to the user running the test.
    unlink(ca_key.c_str());
    ASSERT_TRUE(support::write_file(ca_key, key_text));
    // A new file's mode depends on the umask, and a key open to group or others is itself refused,
    // as the first case shows.
    ASSERT_EQ(chmod(ca_key.c_str(), 0600), 0);
    ASSERT_TRUE(support::write_file(ca_pem, pem_text));
  }
}

// A port, a wildcard below example.test, and the capitals and the extra zero in "[2001:DB8:0::7]"
// must not put a line outside the constraints. "*" is accepted with "other", though the test above
// has it refused with "ca".
TEST_F(InspectionStartup, AcceptsLinesTheAuthorityMayVouchFor) {
  // A "~" line never inspects, so it may name any host.
  EXPECT_EQ(start(with_ca() + with_inspectfile(),
                  "example.test\n*.example.test:8443\n127.0.0.1\n[2001:DB8:0::7]:8443\n"
                  "~other.test\n~*\n"),
            0)
      << start_log();
  // An authority without constraints may vouch for every host.
  EXPECT_EQ(start("ca-dir " + dir.file("other") + "\n" + with_inspectfile(), "*\nother.test\n"), 0)
      << start_log();
  EXPECT_NE(proxy_args.authority.find("SHA-256 fingerprint "), std::string::npos);
  // A ca-dir alone is checked too, and inspects nothing.
  EXPECT_EQ(start(with_ca()), 0) << start_log();
}

}  // namespace
}  // namespace mordane
