// rules/status_test.cc: the texts of the status page: the invocation, the
// configuration lines, the module versions, the listings of the rule files.
#include "rules/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "rules/loaders.h"
#include "tests/support/rules_support.h"
#include "tests/support/support.h"

namespace mordane {
namespace {

using support::reset_state;

// ---- status page ---------------------------------------------------------------

class StatusPage : public testing::Test {
 protected:
  // The functions under test write to the global proxy_args, mostly by appending, and the
  // expectations compare whole strings, so text left by an earlier test would break them.
  void SetUp() override { reset_state(); }
  void TearDown() override { reset_state(); }
};

// Spells out the page top literally instead of reusing brand_html and page_body, so a change to
// either text fails here. command_line must end in a space, because record_invocation puts one
// after each argument, the last included.
std::string expected_head(const std::string& version, const std::string& command_line) {
  return "HTTP/1.0 200 OK\n"
         "Server: " + version + "\n"
         "Content-type: text/html\n"
         "\n"
         "<html><head><title>Internet Mordane Proxy Status</title></head>\n"
         "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
         "<center>\n"
         "<h1><strong>Internet M<small>ORD<i><font color=\"red\">ANE</font></i></small></strong>\n"
         "<a href=\"http://mordane.invalid/ht/en/zqw2faq.html#show\">Proxy Status</a>\n"
         "</h1></center>\n"
         "<h2>You are using the <strong>Internet M<small>ORD<i><font color=\"red\">ANE</font>"
         "</i></small></strong> <sup><small><small>TM</small></small></sup></h2>\n"
         "Version: " + version + "\n"
         "<p>\n"
         "<h2>The program was invoked as follows</h2>\n" +
         command_line + "<br>\n";
}

// The config name holds < and & because the command line is copied into the page unescaped, unlike
// configuration lines, which go through html_escape.
TEST_F(StatusPage, HeadShowsTheVariantAndTheRawCommandLine) {
  std::string program = "./mordane";
  std::string config = "a<b&.conf";
  char* argv[] = {program.data(), config.data(), nullptr};
  record_invocation(2, argv);
  EXPECT_EQ(proxy_args.head, expected_head("ZQ/2.0.1", "./mordane a<b&.conf "));
  // The header lines end in a bare newline, and no carriage return may slip into the recorded
  // text.
  EXPECT_EQ(proxy_args.head.find('\r'), std::string::npos);
  // Each table row adds its name and a space, which is why a space also stands before the closing
  // break.
  EXPECT_EQ(proxy_args.protocols,
            "<h2>It supports the following gateway protocols:</h2>\n"
            "direct . socks socks4 socks4a <br>\n");

  // record_invocation appends to head and protocols, so without this reset the second head would
  // follow the first.
  proxy_args = {};
  // The variant has to be set before the call, which reads version_text at that moment. argv still
  // holds both arguments, but an argc of 1 keeps the config name off the page.
  active_variant = gif_build;
  record_invocation(1, argv);
  EXPECT_EQ(proxy_args.head, expected_head("ZQ/2.0.1-GIF", "./mordane "));
}

TEST_F(StatusPage, ConfigLinesLinkTheManualAndHttpValues) {
  struct example {
    const char* name;
    const char* value;
    const char* line;
  };
  // A value becomes a link only if its first seven characters match the scheme, whatever their
  // case. "http:/not-a-link" is long enough but has "n" as its seventh character, and "http" with
  // four characters already fails the length check. Escaping comes before linking, so & turns into
  // its entity in both the target and the shown text. An empty name drops the manual link, and an
  // empty value leaves the space after it.
  const example cases[] = {
      {"blockfile", "/etc/mordane/block",
       "<a href=\"http://mordane.invalid/ht/en/zqw2man.html#blockfile\">blockfile</a> "
       "/etc/mordane/block<br>\n"},
      {"add-forwarded-header", "",
       "<a href=\"http://mordane.invalid/ht/en/zqw2man.html#add-forwarded-header\">"
       "add-forwarded-header</a> <br>\n"},
      {"trust_info_url", "http://info.example/why?a=1&b=2",
       "<a href=\"http://mordane.invalid/ht/en/zqw2man.html#trust_info_url\">trust_info_url</a> "
       "<a href=\"http://info.example/why?a=1&amp;b=2\">http://info.example/why?a=1&amp;b=2</a>"
       "<br>\n"},
      {"trust_info_url", "HTTP://Info.Example/",
       "<a href=\"http://mordane.invalid/ht/en/zqw2man.html#trust_info_url\">trust_info_url</a> "
       "<a href=\"HTTP://Info.Example/\">HTTP://Info.Example/</a><br>\n"},
      {"wafer", "http:/not-a-link",
       "<a href=\"http://mordane.invalid/ht/en/zqw2man.html#wafer\">wafer</a> "
       "http:/not-a-link<br>\n"},
      {"wafer", "http", "<a href=\"http://mordane.invalid/ht/en/zqw2man.html#wafer\">wafer</a> "
                        "http<br>\n"},
      {"from", "<me@x.example> \"me\"",
       "<a href=\"http://mordane.invalid/ht/en/zqw2man.html#from\">from</a> "
       "&lt;me@x.example&gt; &quot;me&quot;<br>\n"},
      {"a<b", "v", "<a href=\"http://mordane.invalid/ht/en/zqw2man.html#a&lt;b\">a&lt;b</a> v<br>\n"},
      {"", "orphan", "orphan<br>\n"},
      {"", "", "<br>\n"},
  };
  const std::string heading =
      "<br>\nand the following options were set in the configuration file<br><br>\n";
  for (const example& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.value);
    // Clears settings_started along with the texts, so every case gets the heading again.
    proxy_args = {};
    record_config_line(c.name, c.value);
    EXPECT_EQ(proxy_args.settings, heading + c.line);
  }

  // The heading comes once, before the first line.
  proxy_args = {};
  // The first call sets settings_started, so the second adds only its own line. A repeated name is
  // not merged: both values stay, in call order.
  record_config_line("debug", "1");
  record_config_line("debug", "2");
  EXPECT_EQ(proxy_args.settings,
            heading +
                "<a href=\"http://mordane.invalid/ht/en/zqw2man.html#debug\">debug</a> 1<br>\n"
                "<a href=\"http://mordane.invalid/ht/en/zqw2man.html#debug\">debug</a> 2<br>\n");
}

TEST_F(StatusPage, VersionsListEveryModuleInOrder) {
  record_versions();
  record_versions();  // a second call replaces the tail
  const std::string& tail = proxy_args.tail;
  const std::string opening = "<h2>Source versions:</h2>\n<pre>";
  // rfind with position 0 can match only at the very start, so this is a prefix test. The search
  // from 1 that follows would find a second copy if record_versions appended to the tail.
  ASSERT_EQ(tail.rfind(opening, 0), 0u);
  EXPECT_EQ(tail.find(opening, 1), std::string::npos);
  const std::size_t list_end = tail.find("</pre>");
  ASSERT_NE(list_end, std::string::npos);
  const std::string list = tail.substr(opening.size(), list_end - opening.size());
  // One fragment for each entry of module_versions, in the same order. An entry added or moved
  // there needs the same change here.
  const char* const modules[] = {"main.cc",  "parsers.cc", "filters.cc", "loaders.cc",
                                 "conn.cc",  "bind.cc",    "encode.cc",  "socks4.cc",
                                 "ssplit.cc", "acl.cc",    "POSIX regular expressions",
                                 "POSIX/Linux"};
  std::size_t line_start = 0;
  for (const char* module : modules) {
    SCOPED_TRACE(module);
    const std::size_t line_end = list.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos);
    const std::string line = list.substr(line_start, line_end - line_start);
    EXPECT_NE(line.find(module), std::string::npos) << line;
    EXPECT_NE(line.find("2.0.1"), std::string::npos) << line;
    line_start = line_end + 1;
  }
  // After the last fragment the walk must stand at the end of the list, so an extra module line
  // fails the test too.
  EXPECT_EQ(line_start, list.size());
  const std::string regex_line =
      "</pre><p>This <strong>Internet M<small>ORD<i><font color=\"red\">ANE</font></i>"
      "</small></strong> supports POSIX regular expressions in the path specs.\n";
  EXPECT_EQ(tail.compare(list_end, regex_line.size(), regex_line), 0) << tail.substr(list_end);
  // What remains after the regex sentence. The link check below compares 29 characters: 6 for the
  // attribute with its quote, 7 for the scheme, 15 for the host and 1 for the slash, which keeps a
  // longer host name from passing.
  const std::string closing = tail.substr(list_end + regex_line.size());
  EXPECT_EQ(closing.rfind("<small><small><p>\n", 0), 0u);
  const std::string end = "</small></body></html>\n";
  EXPECT_EQ(closing.substr(closing.size() - end.size()), end);
  // Every link leads to the documentation host alone.
  for (std::size_t at = closing.find("href="); at != std::string::npos;
       at = closing.find("href=", at + 1))
    EXPECT_EQ(closing.compare(at, 29, "href=\"http://mordane.invalid/"), 0) << closing.substr(at);
}

TEST_F(StatusPage, AssemblesThePiecesInOrder) {
  // Short markers make the order readable in the result. The authority stays empty, so the tail
  // directly follows the listings.
  proxy_args.head = "[head]";
  proxy_args.settings = "[settings]";
  proxy_args.protocols = "[protocols]";
  proxy_args.tail = "[tail]";
  auto version = [](const char* listing) {
    auto made = std::make_shared<rule_file>();
    made->listing = listing;
    return std::shared_ptr<const rule_file>(made);
  };
  conn_state conn;
  request_info req;
  // A fresh connection holds no versions, and null ones are skipped.
  EXPECT_EQ(assemble_status_page(req, conn), "[head][settings][protocols][tail]");

  // Assigned in another order than the page shows, since the order comes from rule_file_kinds.
  conn.forward_rules = version("[forward]");
  conn.block_rules = version("[block]");
  conn.trust_rules = version("[trust]");
  conn.cookie_rules = version("[cookie]");
  // With an empty listing the expected page is the same whether or not this version is visited.
  conn.acl_rules = version("");
  EXPECT_EQ(assemble_status_page(req, conn),
            "[head][settings][protocols][block][cookie][trust][forward][tail]");

  // The blocklists follow the blockfile, in the order they were configured.
  conn.block_lists = {version("[list one]"), nullptr, version("[list two]")};
  // The null entry between the two lists is passed over without leaving a gap.
  EXPECT_EQ(assemble_status_page(req, conn),
            "[head][settings][protocols][block][list one][list two][cookie][trust][forward][tail]");
}

TEST_F(StatusPage, PageWithoutConfigurationGoesFromCommandLineToProtocols) {
  std::string program = "mordane";
  char* argv[] = {program.data(), nullptr};
  record_invocation(1, argv);
  record_versions();
  conn_state conn;
  request_info req;
  const std::optional<std::string> page = assemble_status_page(req, conn);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->find("and the following options"), std::string::npos);
  // Equality with just these three pieces also proves that settings and authority added nothing.
  EXPECT_EQ(*page, proxy_args.head + proxy_args.protocols + proxy_args.tail);
  EXPECT_NE(page->find("mordane <br>\n<h2>It supports the following gateway protocols:</h2>\n"),
            std::string::npos);
}

TEST_F(StatusPage, ShowsTheListingOfTheConnectionsVersion) {
  const support::temp_dir folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string path = folder.file("block");
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // loader reads it.
  std::ofstream(path) << "old.example\n";
  settings.blockfile_name = path;
  // Dates the file far in the past, so the rewrite below surely changes its modification time.
  // Both contents are 12 bytes long, so the size would not show the change.
  const struct timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                                    {.tv_sec = 1000000000, .tv_nsec = 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  conn_state before;
  ASSERT_EQ(blockfile_loader(&before), 0);
  std::ofstream(path) << "new.example\n";
  conn_state after;
  ASSERT_EQ(blockfile_loader(&after), 0);
  request_info req;
  // The first connection still holds its own version after the reload, so its page keeps the old
  // rule while the second shows the new one.
  EXPECT_NE(assemble_status_page(req, before)->find("old.example\n<br>"), std::string::npos);
  EXPECT_EQ(assemble_status_page(req, before)->find("new.example"), std::string::npos);
  EXPECT_NE(assemble_status_page(req, after)->find("new.example\n<br>"), std::string::npos);
}

}  // namespace
}  // namespace mordane
