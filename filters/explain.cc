// filters/explain.cc: the explanation of a URL: the filter chain run as a
// request would run it, each decision reported with the rule-file line that
// made it (its file as configured, its number and its text), and the answer
// that the browser gets.
#include "filters/explain.h"

#include <memory>

#include "filters/filters.h"
#include "filters/pages.h"
#include "http/encode.h"
#include "http/parsers.h"
#include "rules/loaders.h"

namespace mordane {

namespace {

// The decision words are written in a column this wide.
constexpr std::size_t word_width = 9;

std::string begin_line(std::string_view word) {
  std::string line(word);
  line.resize(word_width, ' ');
  return line;
}

std::string not_reached(std::string_view word) { return begin_line(word) + "not reached"; }

std::string by_default(std::string_view word, std::string_view verdict) {
  return begin_line(word) + "default  -> " + std::string(verdict);
}

// Where each kind of rule file is found in a connection and named in the
// configuration.
struct explained_file {
  std::shared_ptr<const rule_file> conn_state::*reference;
  std::optional<std::string> proxy_settings::*name;
};
constexpr explained_file explained_files[] = {
    {.reference = &conn_state::forward_rules, .name = &proxy_settings::forwardfile_name},
    {.reference = &conn_state::cookie_rules, .name = &proxy_settings::cookiefile_name},
    {.reference = &conn_state::block_rules, .name = &proxy_settings::blockfile_name},
    {.reference = &conn_state::trust_rules, .name = &proxy_settings::trustfile_name},
    {.reference = &conn_state::inspect_rules, .name = &proxy_settings::inspectfile_name},
    {.reference = &conn_state::acl_rules, .name = &proxy_settings::aclfile_name},
};

// The file of version as the configuration names it.
std::string file_name_of(const conn_state& conn, const rule_file* version) {
  for (const explained_file& file : explained_files)
    if ((conn.*file.reference).get() == version && settings.*file.name)
      return *(settings.*file.name);
  // The blocklists, one per directive, in the configuration's order.
  const auto& names = settings.blocklist_names.items;
  for (std::size_t i = 0; i < conn.block_lists.size() && i < names.size(); ++i)
    if (conn.block_lists[i].get() == version && names[i]) return *names[i];
  return "?";
}

// "word     FILE:LINE  TEXT  -> verdict" for the line of version that decided.
std::string by_line(std::string_view word, const conn_state& conn, const rule_file& version,
                    std::uint32_t line, const stored_pattern& pattern, std::string_view verdict) {
  std::string text = begin_line(word) + rule_location(conn, version, line);
  // The listing holds every line of the version; the pattern stands in
  // should it not.
  text += "  " + listed_line(version, line).value_or(std::string(stored_text(version, pattern)));
  text += "  -> ";
  text += verdict;
  return text;
}

std::string host_and_port(const std::optional<std::string>& host, int port) {
  return host.value_or("") + ":" + std::to_string(port);
}

bool names_socks_server(const gateway_proto& route) {
  return route.socks_host && !route.socks_host->empty();
}

std::string socks_name(const gateway_proto& route) {
  return route.socks_version == 41 ? "socks4a" : "socks4";
}

// What a route does, in the words of the forwardfile's fields.
std::string route_verdict(const gateway_proto& route) {
  if (route.socks_version == 0) {
    if (route.parent_host)
      return "via parent proxy " + host_and_port(route.parent_host, route.parent_port);
    return "direct";
  }
  std::string text = socks_name(route);
  if (names_socks_server(route))
    text += " via " + host_and_port(route.socks_host, route.socks_port);
  else
    text += " without a SOCKS server";
  if (route.parent_host)
    text += " to parent proxy " + host_and_port(route.parent_host, route.parent_port);
  return text;
}

// Where a request that no filter answered goes.
std::string passed_answer(const gateway_proto& route) {
  if (route.socks_version == 0) {
    if (route.parent_host)
      return "passed to the parent proxy " + host_and_port(route.parent_host, route.parent_port);
    return "passed to the server directly";
  }
  // The SOCKS client refuses a route without its server as it would an
  // unknown host.
  if (!names_socks_server(route))
    return "the no-such-domain reply (404): the route names no SOCKS server";
  std::string text = route.parent_host ? "passed to the parent proxy " +
                                             host_and_port(route.parent_host, route.parent_port)
                                       : std::string("passed to the server");
  text += " through the " + std::string(route.socks_version == 41 ? "SOCKS4A" : "SOCKS4") +
          " server " + host_and_port(route.socks_host, route.socks_port);
  return text;
}

std::string cookie_verdict(int send_ok, int accept_ok) {
  std::string text = send_ok ? "sent" : "not sent";
  text += accept_ok ? ", accepted" : ", not accepted";
  return text;
}

// A refusal goes out as the image in mordane-gif when the path names one.
std::string refusal_answer(const request_info& req, const char* kind) {
  const std::string reply =
      std::string(kind) + " reply (" + std::string(refusal_status(req)) + ")";
  if (active_variant.image_substitution && req.path && is_image_path(*req.path))
    return "the image (1x1 GIF, mordane-gif) in place of the " + reply;
  return "the " + reply;
}

std::string trust_line(const trust_decision& decision, const conn_state& conn) {
  constexpr std::string_view word = "trust";
  const rule_file* version = conn.trust_rules.get();
  switch (decision.basis) {
    case trust_basis::no_trustfile:
      return by_default(word, "trusted (no trustfile)");
    case trust_basis::site_line:
      return by_line(word, conn, *version, decision.rule->line, decision.rule->pattern,
                     decision.trusted ? "trusted" : "untrusted");
    case trust_basis::trusted_referrer: {
      std::string verdict = "trusted: the referrer matches this line; ";
      if (decision.appended_line) {
        std::string appended = *decision.appended_line;
        if (!appended.empty() && appended.back() == '\n') appended.pop_back();
        verdict += "appends " + appended + " once connected";
      } else {
        verdict += "appends nothing: ";
        verdict += decision.not_appended ? decision.not_appended : "no line can name the site";
      }
      return by_line(word, conn, *version, decision.rule->line, decision.rule->pattern, verdict);
    }
    case trust_basis::no_referrer:
      return by_default(word, "untrusted: no line matches the site and there is no referrer");
    case trust_basis::unreadable_referrer:
      return by_default(word, "untrusted: no line matches the site and the referrer is not a URL");
    case trust_basis::untrusted_referrer:
      return by_default(
          word, "untrusted: no line matches the site and no \"+\" line matches the referrer");
  }
  return by_default(word, "untrusted");
}

// The tunnel a GET of an https:// URL travels in, "host:port" (443 when the
// URL names no port), or nullopt for any other request line.
std::optional<std::string> https_tunnel(const request_info& req) {
  const std::string_view line = *req.full_line;
  const std::size_t space = line.find(' ');
  if (req.is_tunnel || space == std::string_view::npos ||
      compare_nocase_n(std::string(line.substr(space + 1, 8)).c_str(), "https://", 8) != 0)
    return std::nullopt;
  const std::string& authority = *req.authority;
  const std::size_t colon = port_colon(authority);
  if (colon == std::string::npos) return authority + ":443";
  return authority;
}

// Whether the proxy opens the tunnel: an inspecting line matches it.
bool opens_tunnel(const request_info& tunnel, const conn_state& conn) {
  return tunnel.is_tunnel && tunnel.full_line && inspected(decide_inspect(tunnel, conn));
}

// "inspect  FILE:LINE  TEXT  -> verdict", or the default, for a CONNECT.
std::string inspect_line(const request_info& tunnel, const conn_state& conn) {
  const block_rule* rule = decide_inspect(tunnel, conn);
  if (rule == nullptr) return by_default("inspect", "not inspected");
  return by_line("inspect", conn, *conn.inspect_rules, rule->line, rule->pattern,
                 inspected(rule) ? "inspected" : "not inspected (exception)");
}

}  // namespace

std::string rule_location(const conn_state& conn, const rule_file& version, std::uint32_t line) {
  return file_name_of(conn, &version) + ":" + std::to_string(line);
}

std::string explained_request_line(std::string_view url) {
  std::string target(url);
  std::size_t scheme = target.find("://");
  if (scheme == std::string::npos) {
    // A host and a port alone is what a browser asks a tunnel for.
    const bool host_and_port_only =
        target.find('/') == std::string::npos && port_colon(target) != std::string::npos;
    if (host_and_port_only) return "CONNECT " + target + " HTTP/1.0";
    target = "http://" + target;
    scheme = 4;
  }
  if (target.find('/', scheme + 3) == std::string::npos) target += '/';
  return "GET " + target + " HTTP/1.0";
}

std::optional<std::string> blocking_file(std::string_view url, const conn_state& conn) {
  request_info req;
  parse_request_line(explained_request_line(url), req);
  if (!req.full_line) return std::nullopt;
  const block_decision block = decide_block(req, conn);
  if (!block.blocked()) return std::nullopt;
  if (block.version == conn.block_rules.get()) return "blockfile";
  return "blocklist '" + file_name_of(conn, block.version) + "'";
}

std::vector<std::string> explain_request(std::string_view request_line,
                                         const std::optional<std::string>& referrer,
                                         const conn_state& conn) {
  std::vector<std::string> lines;
  // The connection's rule versions and the Referer line the browser would
  // send; nothing else of a connection is read by the decisions.
  conn_state asked;
  give_versions(asked, versions_of(conn));
  if (referrer) asked.referrer_line = "Referer: " + *referrer;

  request_info req;
  parse_request_line(request_line, req);
  if (!req.full_line) {
    for (const char* word : {"route", "cookies", "block", "trust"})
      lines.push_back(not_reached(word));
    lines.push_back(begin_line("answer") + "the invalid-request reply (400)");
    return lines;
  }

  // An https:// URL is what the browser asks for inside a tunnel: unless the
  // tunnel is inspected, the proxy sees only its CONNECT.
  const std::optional<std::string> tunnel_authority = https_tunnel(req);
  request_info tunnel = req;
  if (tunnel_authority) parse_request_line("CONNECT " + *tunnel_authority + " HTTP/1.0", tunnel);
  const bool tunnel_inspected = opens_tunnel(tunnel, asked);
  if (tunnel_authority && !tunnel_inspected) {
    lines = explain_request("CONNECT " + *tunnel_authority + " HTTP/1.0", referrer, conn);
    lines.push_back(begin_line("note") +
                    "an https site that is not inspected is one CONNECT: its paths, headers and "
                    "cookies are not seen");
    return lines;
  }
  if (tunnel_authority) req.port = tunnel.port;

  const route_decision route = decide_route(req, asked);
  if (route.rule)
    lines.push_back(by_line("route", asked, *asked.forward_rules, route.rule->line,
                            route.rule->pattern, route_verdict(*route.route)));
  else
    lines.push_back(by_default("route", route_verdict(*route.route)));
  if (asked.inspect_rules && tunnel.is_tunnel) {
    lines.push_back(inspect_line(tunnel, asked));
    if (req.is_tunnel && tunnel_inspected) {
      lines.push_back(begin_line("answer") +
                      "the tunnel is opened and every request inside is decided on its own: "
                      "explain its https:// URLs");
      return lines;
    }
  }

  if (const cookie_rule* cookie = find_cookie_rule(req, asked))
    lines.push_back(by_line("cookies", asked, *asked.cookie_rules, cookie->line, cookie->pattern,
                            cookie_verdict(cookie->send_ok, cookie->accept_ok)));
  else
    lines.push_back(by_default("cookies", cookie_verdict(0, 0)));

  // The built-in pages come first and are never blocked.
  if (const intercept_row* page = find_intercept_row(req, asked)) {
    lines.push_back(not_reached("block"));
    lines.push_back(not_reached("trust"));
    lines.push_back(begin_line("answer") + "the built-in page " + page->page_name);
    return lines;
  }

  const block_decision block = decide_block(req, asked);
  if (block.rule)
    lines.push_back(by_line("block", asked, *block.version, block.rule->line, block.rule->pattern,
                            block.blocked() ? "blocked" : "not blocked (exception)"));
  else
    lines.push_back(by_default("block", "not blocked"));
  if (block.blocked()) {
    lines.push_back(not_reached("trust"));
    lines.push_back(begin_line("answer") + refusal_answer(req, "blocked"));
    return lines;
  }

  const trust_decision trust = decide_trust(req, asked);
  lines.push_back(trust_line(trust, asked));
  if (!trust.trusted) {
    lines.push_back(begin_line("answer") + refusal_answer(req, "untrusted"));
    return lines;
  }
  lines.push_back(begin_line("answer") + passed_answer(*route.route));
  return lines;
}

std::string fresh_page_top(std::string_view title) {
  std::string page =
      "HTTP/1.0 200 OK\n"
      "Pragma: no-cache\n"
      "Content-Type: text/html\n"
      "\n"
      "<html>\n"
      "<head>\n"
      "<title>Internet Mordane: ";
  page += title;
  page += "</title>\n</head>\n";
  page += page_body;
  page += "<center><h1>";
  page += brand_html;
  page += "</h1></center>\n";
  return page;
}

std::optional<std::string> explain_page(request_info& req, conn_state& conn) {
  const std::string path = req.path.value_or("");
  const std::size_t query = path.find('?');
  const std::string url = query == std::string::npos ? std::string() : path.substr(query + 1);

  std::string page = fresh_page_top("Explanation of a URL");
  if (url.empty()) {
    page += "Write the URL to explain after a question mark: http://" +
            std::string(explanation_host) + "/explain?http://www.example.com/\n";
  } else {
    page += "What the proxy does with a request for " + html_escape(url) + ":\n<pre>\n";
    for (const std::string& line : explain_request(explained_request_line(url), std::nullopt, conn))
      page += html_escape(line) + "\n";
    page += "</pre>\n";
  }
  page +=
      "</body>\n"
      "</html>\n";
  return page;
}

}  // namespace mordane
