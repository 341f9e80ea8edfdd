// tests/e2e_blocklist_test.cc: blocklists in the running proxy: a generated
// list of 150,000 lines in the forms people download (hosts files, ad-block
// domain rules, bare domains, with comments and rules of other kinds among
// them) blocks its hosts over http and for CONNECT, lets its exceptions and
// everything unlisted through, is read again when it changes, and is listed
// on the status page after the blockfile.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/filters_support.h"
#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

// The request has no header lines, so the host and path are known to the proxy from the URL in the
// request line alone.
std::string get_request(const std::string& url) { return "GET " + url + " HTTP/1.0\r\n\r\n"; }

// The CR LF matters: the origin's ok_response ends its status line with it, while the proxy's own
// status page ends its first line with a bare LF and would not count as passed.
bool passed(const std::string& reply) { return reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0; }

// The forwardfile line that sends every request for a host under ".invalid"
// to the server on port as its parent proxy, so that what a list lets
// through reaches the test's origin.
std::string invalid_hosts_via(int port) {
  return "invalid 127.0.0.1:" + std::to_string(port) + " . .\n";
}

// A list of lines lines in the mixed forms of downloaded lists, and what a
// load of it must report.
struct generated_list {
  std::string text;
  // Counts domains, not lines: a hosts line with two names adds 2, and an exception is counted
  // here as well as in exceptions.
  std::size_t taken = 0;
  std::size_t exceptions = 0;
  // Lines that hold a rule but give no domain. Comment lines are in none of the three counts.
  std::size_t skipped = 0;
};

// Five fixed lines, one line for each i from 5 to lines - 2, and a last line without a line end
// make up lines in total, so lines must be at least 6. Each run of ten i values adds 8 domains and
// 2 skipped lines. For 150000 the result is 119996 taken, 1 exception and 30001 skipped.
generated_list generate_list(int lines) {
  generated_list list;
  // Every line goes in through this lambda together with what it adds to each count, so the text
  // and the expected load report stay in step. A new kind of line must state its counts here too.
  auto add = [&list](const std::string& line, std::size_t taken, std::size_t exceptions,
                     std::size_t skipped) {
    list.text += line;
    list.taken += taken;
    list.exceptions += exceptions;
    list.skipped += skipped;
  };
  add("# Title: generated hosts and domains\n", 0, 0, 0);
  add("127.0.0.1 localhost\n", 0, 0, 1);
  add("::1 localhost ip6-localhost ip6-loopback\n", 0, 0, 1);
  add("! ad-block lines follow the hosts lines\n", 0, 0, 0);
  // Stands ahead of the rule for d14.ads.invalid, which the loop writes at i = 14, so the
  // exception has to hold without following the rule it limits.
  add("@@||ok.d14.ads.invalid^$document\n", 1, 1, 0);
  for (int i = 5; i < lines - 1; ++i) {
    // The line's index becomes part of its name, which keeps names unique and lets a test pick a
    // known form: 2003 ends in 3, so it gives c2003.hosts.invalid. As 2003 % 1000 is 3, that line
    // also ends in CR LF; only c lines can.
    const std::string n = std::to_string(i);
    // Some lines of a downloaded file end in CR LF.
    const std::string end = i % 1000 == 3 ? "\r\n" : "\n";
    switch (i % 10) {
      case 0:
      case 1:
        add("0.0.0.0 a" + n + ".hosts.invalid" + end, 1, 0, 0);
        break;
      case 2:
        // One line tests a tab, capitals, a final dot, a second name and a trailing comment. The
        // blocked cases expect a12.hosts.invalid and b12.hosts.invalid from i = 12, so the
        // capitals and the dot must be gone from the stored name.
        add("0.0.0.0\tA" + n + ".Hosts.Invalid.  b" + n + ".hosts.invalid # two names" + end, 2, 0, 0);
        break;
      case 3:
        add("127.0.0.1 c" + n + ".hosts.invalid" + end, 1, 0, 0);
        break;
      case 4:
        add("||d" + n + ".ads.invalid^" + end, 1, 0, 0);
        break;
      case 5:
        // The options after the $ do not keep the domain from being taken: e75005.ads.invalid is
        // expected to be blocked for a plain request.
        add("||e" + n + ".ads.invalid^$third-party,script" + end, 1, 0, 0);
        break;
      case 6:
        add("bare" + n + ".plain.invalid" + end, 1, 0, 0);
        break;
      case 7:
        // The tens digit picks the comment sign: i = 7 gives an exclamation mark, i = 17 a hash.
        add((i / 10) % 2 ? "# comment " + n + end : "! comment " + n + end, 0, 0, 0);
        break;
      case 8:
        // Names a host but only hides part of its pages, so it must not block: page8.invalid is
        // among the passing URLs.
        add("page" + n + ".invalid##.banner" + end, 0, 0, 1);
        break;
      default:
        add("/ads/" + n + "/*" + end, 0, 0, 1);
        break;
    }
  }
  // The last line has no line end, as many downloaded files.
  add("last.plain.invalid", 1, 0, 0);
  return list;
}

// The whole log line is built, program label and line end included, so a wrong count of any kind
// fails the match. The wording stays plural for one, as in "(1 exceptions)".
std::string load_line(const std::string& label, const std::string& path,
                      const generated_list& list) {
  return label + ": blocklist '" + path + "': " + std::to_string(list.taken) +
         " domains taken (" + std::to_string(list.exceptions) + " exceptions), " +
         std::to_string(list.skipped) + " lines skipped\n";
}

class Blocklist : public ProxyTest {};

TEST_F(Blocklist, LargeMixedListBlocksItsHostsAndIsReloaded) {
  origin_server origin({.pieces = {ok_response("served")}});
  const std::string path = dir.file("hosts.txt");
  generated_list list = generate_list(150000);
  // One less than the number of lines, because the last one is not ended. This checks the
  // generator before its counts are relied on.
  ASSERT_EQ(std::count(list.text.begin(), list.text.end(), '\n'), 149999);
  ASSERT_TRUE(write_rule_file(path, list.text));
  ASSERT_TRUE(write_rule_file(dir.file("forwardfile"), invalid_hosts_via(origin.port())));
  ASSERT_TRUE(start_proxy({"blocklist " + path, "forwardfile " + dir.file("forwardfile")}));
  EXPECT_TRUE(wait_for_log(load_line(label(), path, list))) << log().substr(0, 2000);

  struct blocked_case {
    std::string url;
    std::string authority, path, pattern;  // the link values, URL-encoded
  };
  const blocked_case blocked[] = {
      {"http://a100.hosts.invalid/", "a100.hosts.invalid", "%2F", "a100.hosts.invalid"},
      {"http://www.b12.hosts.invalid/x?y=1", "www.b12.hosts.invalid", "%2Fx%3Fy%3D1",
       "b12.hosts.invalid"},
      {"http://A12.HOSTS.invalid/", "A12.HOSTS.invalid", "%2F", "a12.hosts.invalid"},
      {"http://c149993.hosts.invalid:8080/", "c149993.hosts.invalid%3A8080", "%2F",
       "c149993.hosts.invalid"},
      {"http://c2003.hosts.invalid/", "c2003.hosts.invalid", "%2F", "c2003.hosts.invalid"},
      {"http://d14.ads.invalid/ad.js", "d14.ads.invalid", "%2Fad.js", "d14.ads.invalid"},
      {"http://e75005.ads.invalid/", "e75005.ads.invalid", "%2F", "e75005.ads.invalid"},
      {"http://bare1006.plain.invalid/", "bare1006.plain.invalid", "%2F",
       "bare1006.plain.invalid"},
      {"http://x.last.plain.invalid/", "x.last.plain.invalid", "%2F", "last.plain.invalid"},
  };
  for (const blocked_case& c : blocked) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fetch_raw(port, get_request(c.url)), blocked_reply(c.authority, c.path, c.pattern));
  }
  // A tunnel is decided on its host like any other request.
  EXPECT_EQ(fetch_raw(port, "CONNECT www.d24.ads.invalid:443 HTTP/1.0\r\n\r\n"),
            blocked_tunnel_reply("www.d24.ads.invalid%3A443", "d24.ads.invalid"));
  // The forwardfile would send any of these requests to the origin if it were let through, so an
  // empty record shows that the list stopped them all.
  EXPECT_EQ(origin.requests().size(), 0u) << "a listed host reached the origin";

  // The exception, unlisted hosts, the machine's own names and the rules of
  // other kinds let requests through.
  const std::string passing[] = {
      "http://ok.d14.ads.invalid/", "http://www.ok.d14.ads.invalid/", "http://unlisted.invalid/",
      "http://hosts.invalid/",      "http://ads.invalid/ads/9/x",     "http://page8.invalid/",
      "http://localhost.invalid/",  "http://xa100.hosts.invalid/",
  };
  // Running total of requests the origin should have had. It is raised before each wait, so the
  // newest request is at index served - 1: the first URL waits for 1 and reads request 0.
  std::size_t served = 0;
  // Two of these guard the matching itself: hosts.invalid is only the parent of listed names, and
  // xa100.hosts.invalid ends like a listed name but not at a dot.
  for (const std::string& url : passing) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(passed(fetch_raw(port, get_request(url))));
    ASSERT_TRUE(origin.wait_served(++served));
    // The origin stands in as a parent proxy, so its request line carries the full URL and not
    // just the path.
    EXPECT_EQ(origin.request(served - 1).rfind("GET " + url + " HTTP/1.0\r\n", 0), 0u);
  }
  // The tunnel request goes to the parent too, so the 200 seen here is the origin's own answer and
  // counts as one more served request.
  EXPECT_TRUE(passed(fetch_raw(port, "CONNECT ok.d14.ads.invalid:443 HTTP/1.0\r\n\r\n")));
  ASSERT_TRUE(origin.wait_served(++served));

  // A reload adds a name: the next connection has the new list.
  const std::string added = "added.hosts.invalid";
  EXPECT_TRUE(passed(fetch_raw(port, get_request("http://" + added + "/"))));
  ASSERT_TRUE(origin.wait_served(++served));
  // The leading line end closes last.plain.invalid, which had none. Without it the new entry would
  // run on in the same line.
  list.text += "\n0.0.0.0 " + added + "\n";
  // With one more domain the second load line differs from the first, so the later wait cannot be
  // met by the line from the start.
  list.taken += 1;
  ASSERT_TRUE(write_rule_file(path, list.text, {.tv_sec = long_ago.tv_sec + 60, .tv_nsec = 0}));
  // Nothing waits between the rewrite and this request: the very next connection must already be
  // decided by the new list.
  EXPECT_EQ(fetch_raw(port, get_request("http://" + added + "/")),
            blocked_reply(added, "%2F", added));
  EXPECT_TRUE(wait_for_log(load_line(label(), path, list))) << log().substr(0, 2000);
  EXPECT_EQ(fetch_raw(port, get_request("http://a100.hosts.invalid/")),
            blocked_reply("a100.hosts.invalid", "%2F", "a100.hosts.invalid"));
  // Ten in all: the eight passing URLs, the tunnel, and the added host before it was listed. The
  // blocked requests after the reload add none.
  EXPECT_EQ(origin.requests().size(), served);
  EXPECT_TRUE(proxy.running());
}

// The lines are put in as they are, so the caller must pass them already escaped for HTML. The
// path is not escaped either.
std::string listing(const std::string& path, const std::vector<std::string>& escaped_lines) {
  std::string text = "<h2>The file `" + path + "' contains the following patterns</h2>\n<pre>";
  for (const std::string& line : escaped_lines) text += line + "\n<br>";
  return text + "</pre>";
}

TEST_F(Blocklist, SeveralListsBlockTogetherAndAreListedAfterTheBlockfile) {
  origin_server origin({.pieces = {ok_response("served")}});
  const std::string block = dir.file("blockfile"), hosts = dir.file("hosts"),
                    ads = dir.file("ads.txt"), cookie = dir.file("cookiefile");
  // The blockfile decides first: its exception lets a listed host through.
  ASSERT_TRUE(write_rule_file(block, "~pass.ads.invalid\n"));
  ASSERT_TRUE(write_rule_file(hosts, "0.0.0.0 one.invalid pass.ads.invalid\n"));
  // The exception is for a host that the other list blocks through one.invalid, so it shows that
  // exceptions reach across lists.
  ASSERT_TRUE(write_rule_file(ads, "||ads.invalid^\n@@||ok.one.invalid^\n"));
  ASSERT_TRUE(write_rule_file(cookie, "~nothing.invalid\n"));
  ASSERT_TRUE(write_rule_file(dir.file("forwardfile"), invalid_hosts_via(origin.port())));
  ASSERT_TRUE(start_proxy({"cookiefile " + cookie, "blocklist " + hosts, "blockfile " + block,
                           "blocklist " + ads, "forwardfile " + dir.file("forwardfile")}));
  EXPECT_EQ(fetch_raw(port, get_request("http://www.one.invalid/")),
            blocked_reply("www.one.invalid", "%2F", "one.invalid"));
  EXPECT_EQ(fetch_raw(port, get_request("http://x.ads.invalid/")),
            blocked_reply("x.ads.invalid", "%2F", "ads.invalid"));
  EXPECT_TRUE(passed(fetch_raw(port, get_request("http://pass.ads.invalid/"))));
  EXPECT_TRUE(passed(fetch_raw(port, get_request("http://ok.one.invalid/"))));
  EXPECT_TRUE(origin.wait_served(2));

  // Only the changed list is read again.
  ASSERT_TRUE(write_rule_file(ads, "||ads.invalid^\n", {.tv_sec = long_ago.tv_sec + 60, .tv_nsec = 0}));
  // With the exception gone, the unchanged hosts file blocks this host, and the pattern named is
  // from that file.
  EXPECT_EQ(fetch_raw(port, get_request("http://ok.one.invalid/")),
            blocked_reply("ok.one.invalid", "%2F", "one.invalid"));
  EXPECT_TRUE(wait_for_log(label() + ": blocklist '" + ads +
                           "': 1 domains taken (0 exceptions), 0 lines skipped\n"));
  // Copied only after the reload line of the other list has arrived, so the search below covers
  // the reload. It starts one character past the first load line of hosts and must find no second
  // one.
  const std::string logged = log();
  const std::string hosts_loaded = label() + ": blocklist '" + hosts + "'";
  EXPECT_EQ(logged.find(hosts_loaded, logged.find(hosts_loaded) + 1), std::string::npos) << logged;

  const std::string page = fetch_raw(port, get_request("http://mordane.invalid/show-proxy-args"));
  // The order on the page is blockfile, blocklists, cookiefile, although the directives above name
  // the cookiefile first and put the blockfile between the two lists. The blocklists keep their
  // own order.
  const std::string expected = listing(block, {"~pass.ads.invalid"}) +
                               listing(hosts, {"0.0.0.0 one.invalid pass.ads.invalid"}) +
                               listing(ads, {"||ads.invalid^"}) +
                               listing(cookie, {"~nothing.invalid"});
  EXPECT_NE(page.find(expected), std::string::npos) << page;
}

TEST_F(Blocklist, TheExplanationNamesTheFileThatBlocked) {
  const std::string block = dir.file("blockfile"), hosts = dir.file("hosts"),
                    ads = dir.file("ads.txt");
  ASSERT_TRUE(write_rule_file(block, "bad.invalid\n"));
  ASSERT_TRUE(write_rule_file(hosts, "0.0.0.0 one.invalid\n"));
  ASSERT_TRUE(write_rule_file(ads, "||ads.invalid^\n"));
  ASSERT_TRUE(start_proxy({"blockfile " + block, "blocklist " + hosts, "blocklist " + ads}));
  struct explained {
    std::string request;
    std::string host, path, pattern;  // as the explanation page shows them
    std::string file;
  };
  // The page shows decoded values, such as /x?a=1, and keeps a port given in the request. A tunnel
  // request has no path, so that field is empty. No forwardfile is needed, since every request
  // here is blocked.
  const explained cases[] = {
      {get_request("http://www.one.invalid/x?a=1"), "www.one.invalid", "/x?a=1", "one.invalid",
       "blocklist '" + hosts + "'"},
      {get_request("http://x.ads.invalid:8080/"), "x.ads.invalid:8080", "/", "ads.invalid",
       "blocklist '" + ads + "'"},
      {"CONNECT tunnel.ads.invalid:443 HTTP/1.0\r\n\r\n", "tunnel.ads.invalid:443", "",
       "ads.invalid", "blocklist '" + ads + "'"},
      {get_request("http://www.bad.invalid/"), "www.bad.invalid", "/", "bad.invalid", "blockfile"},
  };
  for (const explained& c : cases) {
    SCOPED_TRACE(c.request);
    // The blocked reply's link leads to the page, which the proxy answers.
    const std::string link = first_link(fetch_raw(port, c.request));
    // Stops the test here if the link is not the expected one, because the next step requests it.
    ASSERT_EQ(link.rfind("http://mordane.invalid/zq-blocked-url?", 0), 0u) << link;
    EXPECT_EQ(fetch_raw(port, get_request(link)),
              blocked_explanation_page(c.host, c.path, c.pattern, c.file));
  }
}

TEST_F(Blocklist, AListThatFailsToReloadStaysInForce) {
  const std::string hosts = dir.file("hosts"), ads = dir.file("ads.txt");
  ASSERT_TRUE(write_rule_file(hosts, "0.0.0.0 one.invalid\n"));
  ASSERT_TRUE(write_rule_file(ads, "||two.invalid^\n"));
  ASSERT_TRUE(start_proxy({"blocklist " + hosts, "blocklist " + ads}));
  // Removed after start-up has read it but before the first request, so that request already meets
  // the missing file.
  ASSERT_EQ(unlink(hosts.c_str()), 0);
  // The removed list keeps blocking with the version read before; the other
  // list goes on as it was.
  EXPECT_EQ(fetch_raw(port, get_request("http://one.invalid/")),
            blocked_reply("one.invalid", "%2F", "one.invalid"));
  EXPECT_EQ(fetch_raw(port, get_request("http://two.invalid/")),
            blocked_reply("two.invalid", "%2F", "two.invalid"));
  EXPECT_TRUE(wait_for_log(label() + ": can't load blocklist '" + hosts +
                           "': No such file or directory\n"))
      << log();
  EXPECT_TRUE(proxy.running()) << log();
  // Put back with other contents, it is read again.
  ASSERT_TRUE(write_rule_file(hosts, "0.0.0.0 three.invalid\n",
                              {.tv_sec = long_ago.tv_sec + 60, .tv_nsec = 0}));
  // The earlier failure must not end the checks on this file: once it is back, its new contents
  // count.
  EXPECT_EQ(fetch_raw(port, get_request("http://three.invalid/")),
            blocked_reply("three.invalid", "%2F", "three.invalid"));
  EXPECT_TRUE(wait_for_log(label() + ": blocklist '" + hosts +
                           "': 1 domains taken (0 exceptions), 0 lines skipped\n"));
}

class BlocklistImage : public ProxyTest, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(Programs, BlocklistImage, ::testing::Values(mordane_bin, mordane_gif_bin),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the program's path cannot serve as one.
                           return info.param == mordane_gif_bin ? "MordaneGif" : "Mordane";
                         });

TEST_P(BlocklistImage, ListedPictureGetsTheImageInMordaneGif) {
  ASSERT_TRUE(write_rule_file(dir.file("hosts"), "0.0.0.0 pics.invalid\n"));
  ASSERT_TRUE(start_proxy({"blocklist " + dir.file("hosts")}, GetParam()));
  const std::string got = fetch_raw(port, get_request("http://cdn.pics.invalid/ad/banner.gif"));
  if (GetParam() == mordane_gif_bin) {
    EXPECT_EQ(got, image_reply);
  } else {
    EXPECT_EQ(got, blocked_reply("cdn.pics.invalid", "%2Fad%2Fbanner.gif", "pics.invalid"));
  }
  // Both programs send the blocked reply for a page. As the requests have no headers, the URL is
  // all that sets the picture apart.
  EXPECT_EQ(fetch_raw(port, get_request("http://cdn.pics.invalid/page.html")),
            blocked_reply("cdn.pics.invalid", "%2Fpage.html", "pics.invalid"));
}

// The first list is good and only the second is missing, so one readable list is not enough to
// start. This differs from a failed reload, where the proxy keeps running with what it had.
TEST(BadBlocklist, MissingListEndsTheStartWithItsOwnLine) {
  temp_dir dir;
  const std::string missing = dir.file("no-such-list");
  ASSERT_TRUE(write_rule_file(dir.file("hosts"), "0.0.0.0 a.invalid\n"));
  ASSERT_TRUE(write_file(dir.file("mordane.conf"),
                         "listen-address 127.0.0.1:" + std::to_string(free_port()) +
                             "\nblocklist " + dir.file("hosts") + "\nblocklist " + missing + "\n"));
  const run_result r = run_to_completion(
      {.path = mordane_bin, .argv = {mordane_bin, dir.file("mordane.conf")}}, dir, 2000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Searched for anywhere in the output, so other lines may come before it. The label is the
  // program path as passed in argv.
  EXPECT_NE(r.out.find(mordane_bin + ": can't load blocklist '" + missing +
                       "': No such file or directory\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace mordane::e2e
