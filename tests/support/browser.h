// tests/support/browser.h: real browsers for the end-to-end tests: headless Chromium and
// Firefox sent through the proxy, the web sites on 127.0.0.x whose pages they load,
// and the reading of what the pages ended up showing.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace mordane::e2e {

// ---------------------------------------------------------------------------
// Web sites.

// One document of a site, served for its path whatever query follows it.
struct site_page {
  std::string path = "";                   // "/pic.gif"
  std::string content_type = "text/html";  // "image/gif"
  std::string body = "";
  std::vector<std::string> extra_headers = {};  // lines such as "Set-Cookie: a=b"
};

// One request as it reached the site.
struct site_request {
  std::string line;    // "GET /pic.gif?2 HTTP/1.1"
  std::string header;  // the header lines after it, each ending in CR LF
};

// The value of the first header line named name (any letter case), without the
// blanks around it; nullopt when the request has no such line.
std::optional<std::string> header_value(const site_request& request, std::string_view name);

// A keep-alive HTTP/1.1 server like the ones a browser meets: a thread on one
// 127.0.0.x address and a port of its own, a thread per connection, answering
// request after request on it until the peer closes or asks for "Connection:
// close". Unknown paths get 404. Every response forbids caching, so each load
// reaches the proxy. Stopped and joined when it goes out of scope.
class web_site {
 public:
  web_site(const std::string& address, std::vector<site_page> pages);
  ~web_site();
  web_site(const web_site&) = delete;
  web_site& operator=(const web_site&) = delete;

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  std::string authority() const;                 // "127.0.0.2:PORT"
  std::string url(std::string_view path) const;  // "http://127.0.0.2:PORT" + path
  // Adds a page, or replaces the one with the same path (pages often name the
  // site's own port, known only once it listens).
  void put(site_page page);
  std::vector<site_request> requests();
  // The requests whose path (query dropped) is path.
  std::vector<site_request> requests_for(std::string_view path);

 private:
  void accept_loop();
  void serve(int fd);

  std::string address_;
  std::vector<site_page> pages_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<site_request> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A GIF image of width x height pixels, all of one colour.
std::string gif_image(int width, int height);

// ---------------------------------------------------------------------------
// The browser.

// The Chromium to run: $CHROMIUM when set, else "chromium" on PATH; "" when none.
std::string chromium_path();

struct browser_run {
  int status = -1;         // Chromium's exit status; -1 when it was killed
  bool timed_out = false;  // still running after the time limit, so killed
  std::string dom;         // the document as Chromium dumped it at the end
  std::string err;         // Chromium's own messages
};

// Loads url in headless Chromium whose every request, loopback ones included,
// goes to the proxy on 127.0.0.1:proxy_port, with a fresh profile inside dir.
// The page gets budget_ms of idle virtual time after loading (its scripts,
// loads and navigations run within it), then the document is dumped. Chromium is
// killed by its PID when it has not ended within a bounded real time: kill_ms,
// or a minute when 0 (a page whose loads never end holds its virtual time
// still, and ends only so).
browser_run run_browser(int proxy_port, const std::string& url, const temp_dir& dir,
                        const std::vector<std::string>& extra_flags = {}, int budget_ms = 5000,
                        int kill_ms = 0);

// The text of the element <pre id="result"> in a dumped document, entities
// decoded; nullopt when there is none. Test pages write their findings there.
std::optional<std::string> page_result(const std::string& dom);

// ---------------------------------------------------------------------------
// Chromium and Firefox driven page by page.

enum class browser_kind { chromium, firefox };

// "Chromium", "Firefox".
std::string browser_name(browser_kind kind);
// Whether that browser can be started here (Chromium as chromium_path finds it,
// Firefox ESR on PATH).
bool have_browser(browser_kind kind);
// The folder of the NSS database that the browser started with profile reads:
// Chromium's $HOME/.pki/nssdb (HOME is the profile), Firefox's profile itself.
std::string nssdb_of(browser_kind kind, const std::string& profile);
// A new NSS database in folder that trusts each certificate of authorities
// (PEM files) as an authority of web sites.
::testing::AssertionResult make_nssdb(const std::string& folder,
                                      const std::vector<std::string>& authorities,
                                      const temp_dir& dir);

struct browser_visit {
  run_result run;                  // the driver's run; its err has the browser's messages
  std::vector<std::string> pages;  // per URL, the document it ended with ("" when not reached)
};

// Starts the browser once with profile (sending every request, loopback ones
// included, to the proxy on 127.0.0.1:proxy_port) and has it load each URL in
// turn, keeping what each page shows once it has loaded and its <pre
// id="result">, when it has one, no longer reads "running" (each page within
// a bounded time). A navigation the browser refused, or a page that did not
// finish, starts its document with a line in parentheses saying so. The
// browser is ended by its PID; the whole visit is bounded too. Before, when
// given: the command words the visit runs under (a namespace of its own).
browser_visit visit_pages(browser_kind kind, int proxy_port, const std::string& profile,
                          const std::vector<std::string>& urls, const temp_dir& dir,
                          const std::vector<std::string>& before = {});

// A page whose script body runs at the end of the document, with helpers:
// report(text) writes the findings into <pre id="result">; load(kind, url) adds an
// element of kind "img" or "script" for url and waits for it, giving "WxH" for an
// image, window.loaded_value (as the script left it) for a script, or
// "KIND-error" when the load failed. body_html goes before the script.
std::string test_page(std::string_view script_body, std::string_view body_html = "");

}  // namespace mordane::e2e
