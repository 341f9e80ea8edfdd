// tests/support/browser.cc: headless Chromium through the proxy and the web sites it loads
// pages from. Every wait is bounded and Chromium is ended by its PID.
#include "tests/support/browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace mordane::e2e {
namespace {

// Real time Chromium may take in all, and what it is told to stop at itself.
constexpr int browser_kill_ms = 60000;
// Half of browser_kill_ms, so Chromium's own --timeout normally ends a slow page first and the
// kill stays a last resort.
constexpr int browser_stop_ms = 30000;

// The sizes are compared first because strncasecmp gets one length for both views, and neither
// view need end in a NUL.
bool lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The '\r' matters only at the end: header_value splits at '\n', so each line of a CRLF header
  // still carries its '\r'.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::string path_of(std::string_view request_line) {
  const std::size_t start = request_line.find(' ');
  if (start == std::string_view::npos) return "";
  std::string_view target = request_line.substr(start + 1);
  target = target.substr(0, target.find(' '));
  // The absolute form, which a server must take too ("http://host:port/path").
  if (const std::size_t scheme = target.find("://");
      scheme != std::string_view::npos && scheme < target.find('/')) {
    const std::size_t path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? "/" : target.substr(path);
  }
  return std::string(target.substr(0, target.find('?')));
}

// Waits until fd is readable or stop is set; false on stop.
bool wait_readable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
    // The 50 ms limit bounds how long a set stop flag can go unnoticed on a quiet socket. A hangup
    // also counts as an event here, so the caller's next recv is what reports it.
    const int n = poll(&p, 1, 50);
    if (n > 0) return true;
    // An interrupted poll goes round again; any other poll error ends the wait with false, just as
    // a stop does.
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error; otherwise
    // SIGPIPE would by default end the whole test process. send may also take only part of the
    // bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH means the current directory. The first directory holding an
    // executable file of that name wins, as in a shell.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Decodes in a single pass and never looks at its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<". An entity that is not in the table is copied through unchanged.
std::string html_unescaped(std::string_view text) {
  struct entity {
    const char* name;
    char c;
  };
  // The row with the null name ends the search loop and has to stay last.
  static const entity entities[] = {
      {.name = "&amp;", .c = '&'},  {.name = "&lt;", .c = '<'},   {.name = "&gt;", .c = '>'},
      {.name = "&quot;", .c = '"'}, {.name = "&#39;", .c = '\''}, {.name = "&nbsp;", .c = ' '},
      {.name = nullptr, .c = 0},
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const entity* hit = nullptr;
    if (text[i] == '&') {
      for (const entity* row = entities; row->name; ++row) {
        if (text.substr(i).starts_with(row->name)) hit = row;
      }
    }
    if (hit) {
      out += hit->c;
      i += std::strlen(hit->name);
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Low byte first, as GIF stores its numbers: 300 is written as 2c 01. Only the low 16 bits
// survive, so larger values are cut.
void put_le16(std::string& out, int value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

}  // namespace

// ---------------------------------------------------------------------------
// Web sites.

std::optional<std::string> header_value(const site_request& request, std::string_view name) {
  // The first header of that name wins, whatever its case. Lines without a colon are skipped, and
  // the value comes back without surrounding blanks or the trailing '\r'.
  std::istringstream lines(request.header);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (lower_equal(trim(std::string_view(line).substr(0, colon)), name))
      return std::string(trim(std::string_view(line).substr(colon + 1)));
  }
  return std::nullopt;
}

// Once this returns without a failure, the site can be reached: the socket is already listening,
// so early connections queue until the acceptor takes them. A socket error is recorded as a test
// failure and no thread is started.
web_site::web_site(const std::string& address, std::vector<site_page> pages)
    : address_(address), pages_(std::move(pages)) {
  // SOCK_CLOEXEC keeps the socket from being inherited by the programs the tests execute, which
  // could otherwise hold the port open.
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  // The zeroed address leaves the port at 0, so the kernel picks a free one and sites cannot
  // collide; getsockname then reads back which port it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "web site on " << address << ": " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

web_site::~web_site() {
  // The order matters here. Acceptor and workers see the flag in wait_readable, the acceptor is
  // joined before workers_ is walked, and the listening socket is closed last because the acceptor
  // polls it until it ends.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so nobody adds workers any more.
  for (std::thread& worker : workers_) worker.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string web_site::authority() const { return address_ + ":" + std::to_string(port_); }

std::string web_site::url(std::string_view path) const {
  return "http://" + authority() + std::string(path);
}

// Pages are unique by path once put has stored them: an existing page is replaced, otherwise the
// new one is added. It may be called while the site is serving; a reply already under way keeps
// its own copy of the old page.
void web_site::put(site_page page) {
  std::lock_guard lock(mutex_);
  for (site_page& old : pages_) {
    if (old.path == page.path) {
      old = std::move(page);
      return;
    }
  }
  pages_.push_back(std::move(page));
}

// Returns a copy taken under the lock, so the caller can go through it while workers keep
// recording.
std::vector<site_request> web_site::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Matches on the path alone, so "/a?x=1" is found under "/a". The lock is taken inside requests()
// and must not be held here as well.
std::vector<site_request> web_site::requests_for(std::string_view path) {
  std::vector<site_request> found;
  for (const site_request& request : requests()) {
    if (path_of(request.line) == path) found.push_back(request);
  }
  return found;
}

void web_site::accept_loop() {
  while (wait_readable(listen_fd_, stop_)) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One thread for each connection, so a kept-alive connection does not hold up the others. fd
    // is captured by value because the loop variable is gone by the time the thread runs, and
    // closing it here covers every return of serve. Finished threads stay in workers_ until the
    // destructor joins them.
    workers_.emplace_back([this, fd] {
      serve(fd);
      close(fd);
    });
  }
}

// Answers requests on one connection until the peer closes, asks for a close, or the site stops.
// Request bodies are not read: whatever follows the blank line is taken as the start of the next
// request.
void web_site::serve(int fd) {
  std::string buffer;
  for (;;) {
    std::size_t header_end;
    // The buffer is searched before waiting, since a client may have sent its next request along
    // with the previous one; waiting first could then block on bytes that are already here.
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(fd, stop_)) return;
      char chunk[8192];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // Keeping two bytes past header_end retains the CRLF of the last line and drops the blank one.
    // So the search for "\r\n" below always succeeds, even for a request with no header lines,
    // whose header is then empty.
    const std::string head = buffer.substr(0, header_end + 2);
    buffer.erase(0, header_end + 4);
    const std::size_t line_end = head.find("\r\n");
    site_request request{.line = head.substr(0, line_end), .header = head.substr(line_end + 2)};
    std::optional<site_page> page;
    {
      // The request is recorded before the reply goes out, so a client that has its answer is sure
      // to be in requests(). The page is copied so that the lock is not held during a slow send.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      const std::string path = path_of(request.line);
      for (const site_page& candidate : pages_) {
        if (candidate.path == path) page = candidate;
      }
    }
    const std::optional<std::string> connection = header_value(request, "Connection");
    const bool close_after = connection && lower_equal(*connection, "close");

    const std::string body = page ? page->body : "no such page\n";
    std::string reply = page ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    reply += "Content-Type: " + (page ? page->content_type : std::string("text/plain")) + "\r\n";
    // On a connection that stays open, this length is the only way for the client to tell where
    // the body ends.
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Keeps the browser from answering a repeated load out of its cache, which would leave that
    // load out of requests().
    reply += "Cache-Control: no-store\r\n";
    if (page) {
      // Extra headers are given without a line ending; it is added here.
      for (const std::string& line : page->extra_headers) reply += line + "\r\n";
    }
    reply += close_after ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    reply += "\r\n";
    reply += body;
    if (!send_all(fd, reply) || close_after) return;
  }
}

// Builds a GIF in which every pixel has colour index 0, so only its size tells images apart. Width
// and height must fit in 16 bits.
std::string gif_image(int width, int height) {
  std::string gif = "GIF89a";
  put_le16(gif, width);
  put_le16(gif, height);
  gif += '\x80';  // a global colour table of two entries
  // Zero bytes are appended as characters; as a string literal, "\0" would append nothing.
  gif += '\0';    // background colour
  gif += '\0';    // pixel aspect
  gif += std::string("\x20\x40\x60\xff\xff\xff", 6);
  gif += '\x2c';
  // These two zeros are the left and top offsets, so the image covers the whole canvas.
  put_le16(gif, 0);
  put_le16(gif, 0);
  put_le16(gif, width);
  put_le16(gif, height);
  gif += '\0';  // no local colour table, not interlaced
  // Image data: a clear code before every pixel keeps every code 3 bits wide, so
  // no compression table is ever built.
  const int minimum_code_size = 2, clear = 4, end = 5;
  gif += static_cast<char>(minimum_code_size);
  std::string data;
  std::uint32_t bits = 0;
  int bit_count = 0;
  // Packs 3-bit codes with the lowest bits first. For a 1x1 image the codes 4, 0, 5 make 0x144 in
  // 9 bits: 0x44 is written here and the remaining bit becomes 0x01 in the flush below. At most 7
  // bits wait between calls, so bits cannot overflow.
  auto put_code = [&](int code) {
    bits |= static_cast<std::uint32_t>(code) << bit_count;
    bit_count += 3;
    while (bit_count >= 8) {
      data += static_cast<char>(bits & 0xff);
      bits >>= 8;
      bit_count -= 8;
    }
  };
  for (int i = 0; i < width * height; ++i) {
    put_code(clear);
    put_code(0);
  }
  put_code(end);
  if (bit_count > 0) data += static_cast<char>(bits & 0xff);
  // A block's length is a single byte, so 300 bytes of data go out as blocks of 255 and 45. An
  // empty block would end the image data early, and the loop never makes one.
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    gif += static_cast<char>(block.size());
    gif += block;
  }
  gif += '\0';    // the end of the image data
  gif += '\x3b';  // the end of the file
  return gif;
}

// ---------------------------------------------------------------------------
// The browser.

std::string chromium_path() {
  // CHROMIUM takes precedence over PATH and is returned without a check that the file exists; set
  // but empty, it counts as unset. An empty result means no browser was found.
  const char* chosen = std::getenv("CHROMIUM");
  if (chosen && *chosen) return chosen;
  return find_in_path("chromium");
}

browser_run run_browser(int proxy_port, const std::string& url, const temp_dir& dir,
                        const std::vector<std::string>& extra_flags, int budget_ms, int kill_ms) {
  // The counter gives each run in this process its own profile folder and tag, so cookies and
  // cache do not carry over even when several runs share dir.
  static std::atomic<int> runs{0};
  const std::string tag = "browser-" + std::to_string(++runs);
  command cmd{
      .path = chromium_path(),
      .argv = {"chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + dir.file(tag + "-profile"),
               "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port),
               // Without this, loopback hosts bypass every proxy.
               "--proxy-bypass-list=<-loopback>", "--timeout=" + std::to_string(browser_stop_ms),
               "--virtual-time-budget=" + std::to_string(budget_ms)}};
  // As root Chromium refuses to start its sandbox.
  if (geteuid() == 0) cmd.argv.push_back("--no-sandbox");
  for (const std::string& flag : extra_flags) cmd.argv.push_back(flag);
  cmd.argv.push_back("--dump-dom");
  cmd.argv.push_back(url);

  // A kill_ms of zero or less selects the default limit. With --dump-dom Chromium prints the final
  // document to standard output, which is why ran.out becomes the dom.
  const run_result ran = run_to_completion(cmd, dir, kill_ms > 0 ? kill_ms : browser_kill_ms, tag);
  return {.status = ran.status, .timed_out = ran.timed_out, .dom = ran.out, .err = ran.err};
}

std::string browser_name(browser_kind kind) {
  return kind == browser_kind::chromium ? "Chromium" : "Firefox";
}

bool have_browser(browser_kind kind) {
  if (kind == browser_kind::chromium) return !chromium_path().empty();
  return !find_in_path("firefox-esr").empty();
}

// Chromium looks for its NSS database in .pki/nssdb below the home folder, while Firefox keeps it
// directly in the profile.
std::string nssdb_of(browser_kind kind, const std::string& profile) {
  return kind == browser_kind::chromium ? profile + "/.pki/nssdb" : profile;
}

::testing::AssertionResult make_nssdb(const std::string& folder,
                                      const std::vector<std::string>& authorities,
                                      const temp_dir& dir) {
  // The "sql:" prefix selects the SQLite form of the NSS database.
  const std::string db = "sql:" + folder;
  std::vector<command> steps = {{.argv = {"mkdir", "-p", folder}},
                                {.argv = {"certutil", "-d", db, "-N", "--empty-password"}}};
  int n = 0;
  // Each entry is a file name handed to -i. The trust "C,," accepts the authority for TLS servers
  // only, and the running number gives each certificate its own nickname.
  for (const std::string& pem : authorities) {
    steps.push_back({.argv = {"certutil", "-d", db, "-A", "-t", "C,,", "-n",
                              "test authority " + std::to_string(++n), "-i", pem}});
  }
  // The steps depend on each other: the folder, then the empty database, then the certificates.
  // The first one to fail ends the work and its error output goes into the result.
  for (const command& step : steps) {
    const run_result ran = run_to_completion(step, dir, wait_ms, "nssdb");
    if (ran.status != 0)
      return ::testing::AssertionFailure() << step.argv[0] << " for " << folder << ": " << ran.err;
  }
  return ::testing::AssertionSuccess();
}

browser_visit visit_pages(browser_kind kind, int proxy_port, const std::string& profile,
                          const std::vector<std::string>& urls, const temp_dir& dir,
                          const std::vector<std::string>& before) {
  static std::atomic<int> visits{0};
  const std::string out = dir.file("visit-" + std::to_string(++visits));
  // The words in before come ahead of python3, so a caller can run the driver under another
  // command; with none, python3 is the command itself.
  command cmd{.argv = before};
  for (const std::string& word :
       {std::string("python3"), source_dir + "/tests/support/browser_driver.py",
        std::string(kind == browser_kind::chromium ? "chromium" : "firefox"),
        std::to_string(proxy_port), profile, out})
    cmd.argv.push_back(word);
  for (const std::string& url : urls) cmd.argv.push_back(url);
  // The driver gives each page 20 s and a start 30 s; this bounds it whole.
  const int limit_ms = browser_kill_ms + 20000 * static_cast<int>(urls.size());
  // The limit grows with the list: three urls allow 60 s + 3 * 20 s = 120 s.
  browser_visit visit{.run = run_to_completion(cmd, dir, limit_ms, "driver"), .pages = {}};
  // The output files are numbered from 1, so pages[0] comes from the file ending in ".1" and
  // belongs to urls[0].
  for (std::size_t i = 1; i <= urls.size(); ++i)
    visit.pages.push_back(read_file(out + "." + std::to_string(i)));
  return visit;
}

std::optional<std::string> page_result(const std::string& dom) {
  // test_page writes the id without quotes, but the browser puts them in when it serializes the
  // document. This therefore matches dumped output and not the page source.
  const std::string open = "<pre id=\"result\">";
  const std::size_t start = dom.find(open);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = dom.find("</pre>", start);
  if (end == std::string::npos) return std::nullopt;
  // Serializing also escapes &, < and > in the text, so this restores what the script passed to
  // report. A script that never reported leaves "running" here.
  return html_unescaped(
      std::string_view(dom).substr(start + open.size(), end - start - open.size()));
}

// Both arguments are inserted unescaped. The script comes after body_html and the result element,
// so both already exist when it runs.
std::string test_page(std::string_view script_body, std::string_view body_html) {
  // In the page, load() also resolves on failure, with a text such as "img-error"; a loaded image
  // gives its size, such as "3x2". Scripts hand back their value through the one global
  // loaded_value, which each call resets, so script loads have to be awaited one after another.
  return "<!DOCTYPE html>\n<html><head><title>test page</title></head><body>\n"
         "<pre id=result>running</pre>\n" +
         std::string(body_html) +
         "\n<script>\n"
         "function report(text) { document.getElementById('result').textContent = text; }\n"
         "function load(kind, url) {\n"
         "  return new Promise(function (done) {\n"
         "    var element = document.createElement(kind);\n"
         "    window.loaded_value = 'nothing';\n"
         "    element.onload = function () {\n"
         "      done(kind == 'img' ? element.naturalWidth + 'x' + element.naturalHeight\n"
         "                         : window.loaded_value);\n"
         "    };\n"
         "    element.onerror = function () { done(kind + '-error'); };\n"
         "    element.src = url;\n"
         "    document.body.appendChild(element);\n"
         "  });\n"
         "}\n" +
         std::string(script_body) + "\n</script>\n</body></html>\n";
}

}  // namespace mordane::e2e
