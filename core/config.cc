// core/config.cc: the configuration file: its directives and their table, the
// reader that applies them to the settings, and the listen specification.
#include "core/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "http/parsers.h"
#include "rules/loaders.h"
#include "rules/status.h"

namespace mordane {

std::optional<std::string> listen_spec;

namespace {

// One configuration line is read in one piece up to this many bytes, its NUL
// included; a longer physical line comes in pieces, each handled as a line.
constexpr int config_line_size = 5120;

constexpr int highest_port = 65535;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The operations most rows share: the value copied into a setting, added to
// a list, a switch set whatever the value, a whole number in a range.
template <std::optional<std::string> proxy_settings::*setting>
directive_error copy_value(std::string_view value) {
  settings.*setting = std::string(value);
  return std::nullopt;
}
template <text_list proxy_settings::*list>
directive_error append_value(std::string_view value) {
  text_list_append(settings.*list, value);
  return std::nullopt;
}
template <int proxy_settings::*flag, int to>
directive_error set_switch(std::string_view) {
  settings.*flag = to;
  return std::nullopt;
}
// A whole decimal number from lowest to highest; otherwise the setting is kept.
template <int proxy_settings::*setting, int lowest, int highest>
directive_error whole_number(std::string_view value) {
  int number = 0;
  const auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || problem != std::errc() || end != value.data() + value.size() ||
      number < lowest || number > highest)
    return "needs a whole number from " + std::to_string(lowest) + " to " +
           std::to_string(highest) + ", not '" + std::string(value) + "'";
  settings.*setting = number;
  return std::nullopt;
}

// The most processes max-clients may allow, and the longest time limit.
constexpr int highest_max_clients = 4096;
constexpr int highest_timeout = 1000000;

// The value in force as the manual page shows it.
std::string shown_file(const std::optional<std::string>& name) { return name.value_or("none"); }
std::string shown_text(const std::optional<std::string>& text) { return text.value_or("none"); }
std::string shown_switch(bool on) { return on ? "on" : "off"; }
std::string shown_list(const text_list& list) {
  std::string shown;
  for (const std::optional<std::string>& item : list.items) {
    if (!item) continue;
    if (!shown.empty()) shown += '\n';
    shown += *item;
  }
  return shown.empty() ? "none" : shown;
}
std::string shown_listen_address() {
  return settings.listen_host.value_or("") + ":" + std::to_string(settings.listen_port);
}

// The first control character of a value other than a tab, or npos. Values
// go into request headers, the log and the status page: a line feed or an
// escape in one would start a header line or a terminal command there.
std::size_t control_character_at(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return i;
  }
  return std::string_view::npos;
}

// The raw line for a message: its line end dropped, control characters other
// than a tab written as \xHH so that none reaches the log as it is.
std::string quoted_line(std::string_view raw) {
  raw = raw.substr(0, raw.find_last_not_of("\r\n") + 1);
  std::string shown;
  for (const char c : raw) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      shown += "\\x";
      shown += hex[byte >> 4];
      shown += hex[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace

const directive_row directive_table[] = {
    {.name = "trustfile",
     .apply = copy_value<&proxy_settings::trustfile_name>,
     .meaning = "The trustfile: only the sites it trusts are let through; a link from one of "
                "its trusted referrers (\"+\" lines) adds the site to it.",
     .shown = [] { return shown_file(settings.trustfile_name); }},
    {.name = "trust_info_url",
     .apply = append_value<&proxy_settings::trust_info_links>,
     .meaning = "A page that the untrusted explanation page links to. May repeat.",
     .shown = [] { return shown_list(settings.trust_info_links); }},
    {.name = "debug",
     .apply =
         [](std::string_view v) -> directive_error {
           settings.debug_flags |= read_decimal(v);
           return std::nullopt;
         },
     .meaning = "What the log shows besides failures, the values added together: 1 a line per "
                "request, 2 connections, 8 header scanning, 16 a copy of everything sent.",
     .shown = [] { return std::to_string(settings.debug_flags); }},
    {.name = "add-forwarded-header",
     .apply = set_switch<&proxy_settings::forwarded_header_on, 1>,
     .meaning = "Send an X-Forwarded-For header with the browser's address.",
     .shown = [] { return shown_switch(settings.forwarded_header_on == 1); }},
    {.name = "single-threaded",
     .apply = set_switch<&proxy_settings::fork_per_connection, 0>,
     .meaning = "Serve each connection in the listening process itself, one after the other, "
                "instead of in a process of its own.",
     .shown = [] { return shown_switch(settings.fork_per_connection == 0); }},
    {.name = "suppress-vanilla-wafer",
     .apply = set_switch<&proxy_settings::no_default_wafer, 1>,
     .meaning = "Send no notice cookie when a jarfile is set and no wafer is given.",
     .shown = [] { return shown_switch(settings.no_default_wafer == 1); }},
    {.name = "wafer", .apply = append_value<&proxy_settings::wafer_texts>,
     .meaning = "A cookie sent to every site, after the browser's own cookies. May repeat.",
     .shown = [] { return shown_list(settings.wafer_texts); }},
    // An empty value would put an empty line into every request header,
    // ending it there and turning the rest into the body: it is ignored.
    {.name = "add-header",
     .apply =
         [](std::string_view v) -> directive_error {
           if (!v.empty()) text_list_append(settings.added_headers, v);
           return std::nullopt;
         },
     .meaning = "A header line added to every request. May repeat; an empty one is ignored.",
     .shown = [] { return shown_list(settings.added_headers); }},
    {.name = "cookiefile",
     .apply = copy_value<&proxy_settings::cookiefile_name>,
     .meaning = "The cookiefile: for each site, whether the browser's cookies are sent to it and "
                "its cookies accepted. Without one, cookies are neither sent nor accepted.",
     .shown = [] { return shown_file(settings.cookiefile_name); }},
    {.name = "logfile", .apply = copy_value<&proxy_settings::logfile_name>,
     .meaning = "The file the log is appended to, instead of the standard output.",
     .shown = [] { return shown_file(settings.logfile_name); }},
    {.name = "blockfile",
     .apply = copy_value<&proxy_settings::blockfile_name>,
     .meaning = "The blockfile: requests for the URLs it lists get the blocked page instead of "
                "the document.",
     .shown = [] { return shown_file(settings.blockfile_name); }},
    {.name = "blocklist",
     .apply = append_value<&proxy_settings::blocklist_names>,
     .meaning = "A hosts file or a list of domains whose sites are blocked. May repeat.",
     .shown = [] { return shown_list(settings.blocklist_names); }},
    {.name = "jarfile", .apply = copy_value<&proxy_settings::jarfile_name>,
     .meaning = "The file that records every cookie a site sets, accepted or not.",
     .shown = [] { return shown_file(settings.jarfile_name); }},
    {.name = "accesslog", .apply = copy_value<&proxy_settings::accesslog_name>,
     .meaning = "The file that gets a line for every request: the time, the browser, the "
                "method and URL, the answer, the status and bytes sent, the time taken and "
                "the rule that decided.",
     .shown = [] { return shown_file(settings.accesslog_name); }},
    {.name = "listen-address",
     .apply =
         [](std::string_view v) -> directive_error {
           listen_spec = std::string(v);
           return std::nullopt;
         },
     .meaning = "The address and port the proxy listens on, host:port.",
     .shown = [] { return shown_listen_address(); }},
    {.name = "forwardfile",
     .apply = copy_value<&proxy_settings::forwardfile_name>,
     .meaning = "The forwardfile: the route of each request, directly, through a parent proxy "
                "or through a SOCKS server.",
     .shown = [] { return shown_file(settings.forwardfile_name); }},
    {.name = "aclfile", .apply = copy_value<&proxy_settings::aclfile_name>,
     .meaning = "The access-control list: which browsers may make the proxy connect to which "
                "servers.",
     .shown = [] { return shown_file(settings.aclfile_name); }},
    {.name = "user-agent",
     .apply = copy_value<&proxy_settings::user_agent_setting>,
     .meaning = "The User-Agent header sent: this text, or \".\" the browser's own, or \"@\" "
                "the browser's own where its cookies are sent. Without it, a fixed one.",
     .shown = [] { return shown_text(settings.user_agent_setting); }},
    {.name = "referrer",
     .apply = copy_value<&proxy_settings::referrer_setting>,
     .meaning = "The Referer header sent: this URL, or \".\" the browser's own, or \"@\" the "
                "browser's own where its cookies are sent. Without it, none is sent.",
     .shown = [] { return shown_text(settings.referrer_setting); }},
    {.name = "referer",
     .apply = copy_value<&proxy_settings::referrer_setting>,
     .meaning = "The same as referrer.",
     .shown = [] { return shown_text(settings.referrer_setting); }},
    {.name = "from", .apply = copy_value<&proxy_settings::from_setting>,
     .meaning = "The From header sent: this address, or \".\" the browser's own. Without it, "
                "none is sent.",
     .shown = [] { return shown_text(settings.from_setting); }},
    {.name = "fork-per-connection",
     .apply = set_switch<&proxy_settings::fresh_child_per_connection, 1>,
     .meaning = "Serve every connection in a fresh process that ends with it, instead of "
                "handing it to a worker that lives on.",
     .shown = [] { return shown_switch(settings.fresh_child_per_connection == 1); }},
    {.name = "max-clients",
     .apply = whole_number<&proxy_settings::max_clients, 1, highest_max_clients>,
     .meaning = "The most processes that serve connections at once; beyond it, connections "
                "wait in the system's queue.",
     .shown = [] { return std::to_string(settings.max_clients); }},
    {.name = "request-timeout",
     .apply = whole_number<&proxy_settings::request_timeout, 0, highest_timeout>,
     .meaning = "Seconds a browser has to send its request header; 0 for no limit.",
     .shown = [] { return std::to_string(settings.request_timeout); }},
    {.name = "response-timeout",
     .apply = whole_number<&proxy_settings::response_timeout, 0, highest_timeout>,
     .meaning = "Seconds a server may take, after the request, before its response header "
                "begins; the browser then gets the 503 page. 0 for no limit.",
     .shown = [] { return std::to_string(settings.response_timeout); }},
    {.name = "idle-timeout",
     .apply = whole_number<&proxy_settings::idle_timeout, 0, highest_timeout>,
     .meaning = "Seconds a relay may move no byte either way before both connections are "
                "closed; 0 for no limit.",
     .shown = [] { return std::to_string(settings.idle_timeout); }},
    {.name = "keep-alive",
     .apply = whole_number<&proxy_settings::keep_alive, 0, 1>,
     .meaning = "1 (the default): a browser's connection carries one request after the "
                "other, each filtered on its own, and server connections are reused; 0: one "
                "request per connection, both sides told to close.",
     .shown = [] { return std::to_string(settings.keep_alive); }},
    {.name = "keep-alive-timeout",
     .apply = whole_number<&proxy_settings::keep_alive_timeout, 1, highest_timeout>,
     .meaning = "Seconds a browser's connection may wait idle for its next request.",
     .shown = [] { return std::to_string(settings.keep_alive_timeout); }},
    // Accepted so that configurations written for a console-hiding build still load.
    {.name = "hide-console", .apply = [](std::string_view) { return directive_error(); },
     .meaning = "Accepted and ignored."},
    {.name = "inspectfile",
     .apply = copy_value<&proxy_settings::inspectfile_name>,
     .meaning = "The inspectfile: the https sites whose tunnels the proxy opens, with a leaf "
                "of the local authority, to filter them as http; \"~\" lines never.",
     .shown = [] { return shown_file(settings.inspectfile_name); }},
    {.name = "ca-dir", .apply = copy_value<&proxy_settings::ca_dir>,
     .meaning = "The folder of the local authority (ca.key, ca.pem; mordane --make-ca makes "
                "one) that vouches for the inspected sites.",
     .shown = [] { return shown_file(settings.ca_dir); }},
    {.name = "log-time", .apply = set_switch<&proxy_settings::log_time, 1>,
     .meaning = "Every log line begins with the local time, to the millisecond.",
     .shown = [] { return shown_switch(settings.log_time == 1); }},
    {.name = nullptr, .apply = nullptr},
};

FILE* open_configuration(const char* path) {
  // Only a regular file: a directory reads nothing, which taken as an empty
  // configuration would start the proxy with every default, and a FIFO or a
  // device may keep the open or the reading waiting for ever.
  struct stat status;
  return open_rule_stream(path, &status);
}

int read_configuration(FILE* file) {
  int in_error = 0;
  int line_number = 0;
  char raw[config_line_size];
  while (fgets(raw, sizeof raw, file) != nullptr) {
    ++line_number;
    std::string_view line(raw);  // a NUL byte ends the line's text
    line = line.substr(0, std::min(line.find_first_of("#\r\n"), line.size()));

    std::size_t pos = 0;
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    const std::size_t name_start = pos;
    while (pos < line.size() && !is_blank(line[pos])) ++pos;
    const std::string name = lower_ascii(line.substr(name_start, pos - name_start));
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    std::string_view value = line.substr(pos);
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);

    if (name.empty()) continue;

    record_config_line(name, value);

    const directive_row* row = directive_table;
    while (row->name != nullptr && name != row->name) ++row;
    if (row->name == nullptr) {
      log_printf("%s: unrecognized directive in configuration file at line number %d:\n%s",
                 program_label.c_str(), line_number, raw);
      ++in_error;
    } else if (control_character_at(value) != std::string_view::npos) {
      log_printf("%s: control character in configuration file at line number %d:\n%s\n",
                 program_label.c_str(), line_number, quoted_line(raw).c_str());
      ++in_error;
    } else if (const directive_error error = row->apply(value)) {
      log_printf("%s: %s %s, in configuration file at line number %d:\n%s\n",
                 program_label.c_str(), row->name, error->c_str(), line_number,
                 quoted_line(raw).c_str());
      ++in_error;
    }
  }
  return in_error;
}

int apply_listen_spec(const std::optional<std::string>& spec) {
  if (!spec) return 0;
  // Two forms that would otherwise give a misleading message: an IPv6
  // address without its brackets ("::1", "::1:8000"), whose last colon could
  // be read as the port's, and a bare port number read as a host name that
  // then fails to bind.
  if (!spec->starts_with('[') && std::count(spec->begin(), spec->end(), ':') > 1) {
    log_printf("%s: listen-address %s: write an IPv6 address in brackets, "
               "such as [::1]:8000\n",
               program_label.c_str(), spec->c_str());
    return -1;
  }
  if (!spec->empty() && spec->find_first_not_of("0123456789") == std::string::npos) {
    log_printf("%s: listen-address %s: a bare number is taken as a host name; "
               "write :%s (every interface) or 127.0.0.1:%s\n",
               program_label.c_str(), spec->c_str(), spec->c_str(), spec->c_str());
    return -1;
  }
  const std::size_t colon = port_colon(*spec);
  const std::string host = spec->substr(0, colon);
  if (host.starts_with('[')) {
    const std::optional<net_address> address = numeric_address(host);
    if (!host.ends_with(']') || !address) {
      log_printf("%s: listen-address %s: the brackets must hold an IPv6 address and "
                 "nothing but a port may follow them, as in [::1]:8000\n",
                 program_label.c_str(), spec->c_str());
      return -1;
    }
  }
  if (colon != std::string::npos && colon + 1 < spec->size())
    settings.listen_port = read_decimal(std::string_view(*spec).substr(colon + 1));
  // An empty host is the wildcard address, the same as naming none.
  settings.listen_host = host.empty() ? std::nullopt : std::optional<std::string>(host);
  if (settings.listen_port <= 0 || settings.listen_port > highest_port) {
    log_printf("%s: invalid bind port spec %s", program_label.c_str(), spec->c_str());
    return -1;
  }
  return 0;
}

}  // namespace mordane
