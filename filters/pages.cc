// filters/pages.cc: the built-in pages answered without contacting any
// server: the table of their names, the explanation pages of the refusals
// and the documentation the status page links to.
#include "filters/pages.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "filters/accesslog.h"
#include "filters/explain.h"
#include "filters/filters.h"
#include "http/encode.h"
#include "http/parsers.h"
#include "http/ssplit.h"
#include "rules/status.h"

namespace mordane {

namespace {

// The header lines after the status line, and the page up to the kind of
// refusal in its title: the same in the 202 replies and the explanation pages.
constexpr std::string_view refusal_page_top =
    "Pragma: no-cache\n"
    "Last-Modified: Thu Jul 31, 1997 07:42:22 pm GMT\n"
    "Expires:       Thu Jul 31, 1997 07:42:22 pm GMT\n"
    "Content-Type: text/html\n"
    "\n"
    "<html>\n"
    "<head>\n"
    "<title>Internet Mordane: Request for ";

// The start of the segment agrees with the page name over compare_len bytes,
// or up to where both end together; a segment ending earlier agrees with no name.
bool names_page(std::string_view segment, const char* page_name, int compare_len) {
  const std::string_view name(page_name);
  for (int i = 0; i < compare_len; ++i) {
    const std::size_t at = static_cast<std::size_t>(i);
    const char s = at < segment.size() ? segment[at] : '\0';
    const char n = at < name.size() ? name[at] : '\0';
    if (s != n) return false;
    if (s == '\0') return true;
  }
  return true;
}

// The three values of an explanation link, decoded and HTML-escaped. The
// request's path is cut at its first "?" or "+" (only the page name is left),
// which is what the request log line and the image test see afterwards.
struct link_values {
  std::string host;
  std::string path;
  std::string third;
  std::string url;  // host and path decoded, not escaped
};
link_values read_link(request_info& req, const char* default_third) {
  link_values values = {.host = "undefined_host", .path = "/undefined_path", .third = default_third,
                        .url = ""};
  if (!req.path) return values;
  const std::string whole = *req.path;
  std::vector<std::string_view> fields;
  if (ssplit(whole, "?+", &fields, 9, false, false) == 4) {
    values.host = percent_decode(fields[1]);
    values.path = percent_decode(fields[2]);
    values.third = percent_decode(fields[3]);
  }
  // The splitter also stops at a NUL or a line feed; the cut matches it.
  req.path->resize(std::min(req.path->size(), req.path->find_first_of(std::string_view("?+\0\n", 4))));
  values.url = values.host + values.path;
  values.host = html_escape(values.host);
  values.path = html_escape(values.path);
  values.third = html_escape(values.third);
  return values;
}

// Lines 1 to 12 of both explanation pages, the title naming the kind of
// refusal; the status line alone ends in CR LF.
std::string explanation_top(const char* kind, std::string_view host, std::string_view path) {
  std::string page = "HTTP/1.0 200 OK\r\n";
  page += refusal_page_head(kind);
  page += page_body;
  page += "<center><h1>";
  page += brand_html;
  page += "</h1></center>The ";
  page += brand_html;
  page += " Proxy <A href=\"http://";
  page += explanation_host;
  page += "\">(http://";
  page += explanation_host;
  page += ") </A>intercepted the request for ";
  page += host;
  page += path;
  page += '\n';
  return page;
}

// ---- documentation pages ------------------------------------------------------------

// The top of a documentation page: its header, like the status page's, and
// the page's title.
std::string documentation_top(std::string_view title) {
  std::string page = "HTTP/1.0 200 OK\nServer: ";
  page += active_variant.version_text;
  page += "\nContent-type: text/html\n\n<html><head><title>Internet Mordane: ";
  page += title;
  page += "</title></head>\n";
  page += page_body;
  page += "<h1>";
  page += brand_html;
  page += ' ';
  page += title;
  page += "</h1>\n";
  return page;
}

std::string documentation_end() {
  std::string end = "<p>The whole manual is on this machine: <code>man mordane</code>.\n<p><a href=\"http://";
  end += explanation_host;
  end += "/show-proxy-args\">Proxy status</a>\n</body></html>\n";
  return end;
}

}  // namespace

std::string refusal_page_head(std::string_view kind) {
  std::string head(refusal_page_top);
  head += kind;
  head += " URL</title>\n</head>\n";
  return head;
}

std::optional<std::string> manual_page(request_info&, conn_state&) {
  std::string page = documentation_top("Manual");
  page +=
      "<p>Mordane reads one configuration file, named on its command line. Each line holds "
      "a directive and its value; \"#\" starts a comment. These are the directives, with the "
      "value each has in this proxy now.\n<dl>\n";
  for (const directive_row* row = configuration_directives; row->name != nullptr; ++row) {
    const std::string name = html_escape(row->name);
    page += "<dt><a name=\"" + name + "\"><strong>" + name + "</strong></a></dt>\n<dd>";
    page += html_escape(row->meaning ? row->meaning : "");
    if (row->shown) {
      std::string value = html_escape(row->shown());
      for (std::size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at))
        value.replace(at, 1, "<br>"), at += 4;
      page += "<br>In force: <code>" + value + "</code>";
    }
    page += "</dd>\n";
  }
  page += "</dl>\n";
  page += documentation_end();
  return page;
}

std::optional<std::string> questions_page(request_info&, conn_state&) {
  std::string page = documentation_top("Questions and answers");
  const std::string host = explanation_host;
  page +=
      "<h2><a name=\"show\">What does the proxy status page show?</a></h2>\n"
      "<p>How the proxy was started, the directives of its configuration file, the gateway "
      "protocols it knows, and the blockfile, cookiefile, trustfile and forwardfile as this "
      "connection sees them. It is at <a href=\"http://" + host + "/show-proxy-args\">http://" +
      host + "/show-proxy-args</a>, and only there.\n"
      "<h2><a name=\"blocked\">Why do I see a page with only the logo?</a></h2>\n"
      "<p>A blockfile line blocks the request, or a trustfile does not trust the site. The logo "
      "links to a page that names the URL and the rule.\n"
      "<h2><a name=\"trust\">How does a site become trusted?</a></h2>\n"
      "<p>A trustfile line with \"~\" trusts a site. A link from a trusted referrer (a \"+\" line) "
      "also lets the site through, and adds it to the trustfile once its server has been "
      "reached.\n"
      "<h2><a name=\"mordane.invalid\">Where is " + host + "?</a></h2>\n"
      "<p>Nowhere: the name cannot exist. The proxy answers its own pages under it.\n";
  page += documentation_end();
  return page;
}

std::optional<std::string> copying_page(request_info&, conn_state&) {
  std::string page = documentation_top("Copying conditions");
  page +=
      "<p>Mordane comes with no warranty of any kind, to the extent the law allows. The "
      "conditions for copying it are those of the distribution it came with; see the files "
      "installed with it.\n";
  page += documentation_end();
  return page;
}

std::optional<std::string> index_page(request_info&, conn_state&) {
  std::string page = documentation_top("Built-in pages");
  const std::string site = "http://" + std::string(explanation_host);
  auto item = [&](const std::string& path, const char* what) {
    page += "<li><a href=\"" + site + path + "\">" + site + path + "</a>: " + what + "\n";
  };
  page +=
      "<p>The proxy answers these pages itself, on this host only (and on the address it "
      "listens on).\n<ul>\n";
  item("/show-proxy-args", "the status page: the command line, the configuration and the rule "
                           "files in force");
  item("/explain?http://example.com/", "what the proxy does with a GET of the URL after the "
                                       "\"?\", and which rule-file line decides");
  item("/recent", "the last 100 lines of the access log, each URL linked to its explanation");
  item("/ht/en/zqw2man.html", "every configuration directive, with its meaning and its value");
  item("/ht/en/zqw2faq.html", "questions and answers");
  item("/ht/en/zqw2copy.html", "the copying conditions");
  page +=
      "</ul>\n<p>The blocked and untrusted pages link to <code>/zq-blocked-url</code> and "
      "<code>/zq-untrusted-url</code>, which explain what was refused and why.\n";
  page += documentation_end();
  return page;
}

// ---- built-in pages ---------------------------------------------------------------

// Page name as it starts the last path segment, bytes compared, page builder.
// Every row is answered only for a request that names the proxy itself
// (names_the_proxy), whatever page it builds.
const intercept_row intercept_table[] = {
    {.page_name = "show-proxy-args", .compare_len = 14, .page_op = assemble_status_page},
    {.page_name = "zq-blocked-url", .compare_len = 14, .page_op = blocked_explanation_page},
    {.page_name = "zq-untrusted-url", .compare_len = 14, .page_op = untrusted_explanation_page},
    // The documentation the status page links to.
    {.page_name = "zqw2man.html", .compare_len = 12, .page_op = manual_page},
    {.page_name = "zqw2faq.html", .compare_len = 12, .page_op = questions_page},
    {.page_name = "zqw2copy.html", .compare_len = 13, .page_op = copying_page},
    // "explain" and its end: the page's name alone, then the URL as its query.
    {.page_name = "explain", .compare_len = 8, .page_op = explain_page, .name_before_query = true},
    // The access log's last lines.
    {.page_name = "recent", .compare_len = 7, .page_op = recent_page, .name_before_query = true},
    {.page_name = nullptr, .compare_len = 0, .page_op = nullptr},
};

namespace {
// The root of the proxy's own host, where a person typing its name lands.
const intercept_row index_row = {.page_name = "index", .compare_len = 0, .page_op = index_page};
}  // namespace

bool names_the_proxy(const request_info& req) {
  if (!req.host) return false;
  std::string host = *req.host;
  for (char& c : host) c = static_cast<char>(fold_case(static_cast<unsigned char>(c)));
  if (host.ends_with('.')) host.pop_back();  // the same name, written absolute
  if (host == explanation_host || host == documentation_host) return true;
  if (req.port != settings.listen_port) return false;
  const std::optional<std::string> numeric = numeric_host(host);
  if (settings.listen_host) {
    std::string listen = *settings.listen_host;
    for (char& c : listen) c = static_cast<char>(fold_case(static_cast<unsigned char>(c)));
    if (host == listen) return true;
    const std::optional<std::string> listen_numeric = numeric_host(listen);
    // 0.0.0.0 and [::] are every interface, as no host is.
    if (listen_numeric != "0.0.0.0" && listen_numeric != "[::]")
      return numeric && numeric == listen_numeric;
  }
  // Listening on every interface: this machine's loopback names.
  if (host == "localhost") return true;
  return numeric && (numeric->starts_with("127.") || *numeric == "[::1]");
}

const intercept_row* find_intercept_row(const request_info& req, const conn_state&) {
  // Answered on the proxy's own host only: on any other host a page's script
  // could read the proxy's pages as its own site's documents (the status page
  // shows the configuration and every rule). There the path is an ordinary
  // request, filtered and sent to its server.
  if (!names_the_proxy(req)) return nullptr;
  if (!req.path) return nullptr;
  const std::string_view path(req.path->c_str());
  const std::string_view before_query = path.substr(0, path.find('?'));
  if (before_query == "/") return &index_row;
  for (const intercept_row* row = intercept_table; row->page_name; ++row) {
    const std::string_view looked_at = row->name_before_query ? before_query : path;
    const std::size_t slash = looked_at.rfind('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view segment = looked_at.substr(slash + 1);
    if (segment.empty()) continue;
    if (names_page(segment, row->page_name, row->compare_len)) return row;
  }
  return nullptr;
}

std::optional<std::string> find_intercept_page(request_info& req, conn_state& conn) {
  const intercept_row* row = find_intercept_row(req, conn);
  if (!row) return std::nullopt;
  return row->page_op(req, conn);
}

std::optional<std::string> blocked_explanation_page(request_info& req, conn_state& conn) {
  const link_values values = read_link(req, "undefined_pattern");
  std::string page = explanation_top("blocked", values.host, values.path);
  // The link names no file: the rules this connection holds tell which one
  // blocks the URL. A link typed by hand, or one of rules since changed,
  // reads as the blockfile's.
  page += "because the URL matches the following pattern in the ";
  page += html_escape(blocking_file(values.url, conn).value_or("blockfile"));
  page += ": ";
  page += values.third;
  page +=
      "\n"
      "</body>\n"
      "</html>\n";
  return page;
}

std::optional<std::string> untrusted_explanation_page(request_info& req, conn_state& conn) {
  const link_values values = read_link(req, "undefined");
  std::string page = explanation_top("untrusted", values.host, values.path);
  page +=
      "because the URL is not trusted.\n"
      "<br><br>\n";
  page += "The referrer in this request was <strong>";
  page += values.third;
  page += "</strong><br>\n";
  page += "<h3>The following referrers are trusted</h3>\n";
  if (conn.trust_rules) {
    const rule_file& trust_file = *conn.trust_rules;
    for (const std::size_t position : trust_file.trusted_referrers) {
      if (position >= trust_file.trusts.size()) continue;
      page += stored_text(trust_file, trust_file.trusts[position].pattern);
      page += "<br>\n";
    }
  }
  const auto& links = settings.trust_info_links.items;
  if (!links.empty()) {
    page +=
        "<p>You can learn more about what this means and what you may be able to do about it "
        "by reading the following documents:<br>\n"
        "<ol>\n";
    for (const std::optional<std::string>& link : links) {
      if (!link) continue;
      page += "<li> <a href=" + *link + ">" + *link + "</a><br>\n";
    }
    page += "</ol>\n";
  }
  page +=
      "</body>\n"
      "</html>\n";
  return page;
}

}  // namespace mordane
