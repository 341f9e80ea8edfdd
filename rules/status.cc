// rules/status.cc: the status page's texts, recorded while the program starts
// (the command line, each configuration line, the module versions), and the
// page assembled from them and the listings of a connection's versions.
#include "rules/status.h"

#include <memory>

#include "http/encode.h"
#include "http/parsers.h"
#include "rules/loaders.h"
#include "rules/store.h"

namespace mordane {

proxy_args_texts proxy_args;

// Under a reserved top-level domain, so the documentation links of the status
// page can never lead to somebody else's site.
const char* const documentation_host = "mordane.invalid";

namespace {

// The source of each module, in the order the status page lists them; the
// expression library and the platform layer close the list.
const char* const module_versions[] = {
    "core/main.cc version 2.0.1",
    "http/parsers.cc version 2.0.1",
    "filters/filters.cc version 2.0.1",
    "rules/loaders.cc version 2.0.1",
    "net/conn.cc version 2.0.1",
    "net/bind.cc version 2.0.1",
    "http/encode.cc version 2.0.1",
    "net/socks4.cc version 2.0.1",
    "http/ssplit.cc version 2.0.1",
    "filters/acl.cc version 2.0.1",
    "regex.h version 2.0.1: the C library's own POSIX regular expressions",
    "core/records.cc version 2.0.1: POSIX/Linux sockets, processes and files",
    nullptr,
};

std::string documentation_link(std::string_view path, std::string_view text) {
  std::string link = "<a href=\"http://";
  link += documentation_host;
  link += path;
  link += "\">";
  link += text;
  link += "</a>";
  return link;
}

}  // namespace

void record_invocation(int argc, char** argv) {
  const std::string version = active_variant.version_text;
  std::string& head = proxy_args.head;
  head += "HTTP/1.0 200 OK\n";
  head += "Server: " + version + "\n";
  head += "Content-type: text/html\n";
  head += "\n";
  head += "<html><head><title>Internet Mordane Proxy Status</title></head>\n";
  head += page_body;
  head += "<center>\n";
  head += "<h1>";
  head += brand_html;
  head += "\n";
  head += documentation_link("/ht/en/zqw2faq.html#show", "Proxy Status") + "\n";
  head += "</h1></center>\n";
  head += "<h2>You are using the ";
  head += brand_html;
  head += " <sup><small><small>TM</small></small></sup></h2>\n";
  head += "Version: " + version + "\n";
  head += "<p>\n";

  // The command line is shown as typed, not escaped.
  head += "<h2>The program was invoked as follows</h2>\n";
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    head += argv[i];
    head += " ";
  }
  head += "<br>\n";

  proxy_args.protocols += "<h2>It supports the following gateway protocols:</h2>\n";
  for (const gateway_proto* row = gateway_table; row->proto_name != nullptr; ++row) {
    proxy_args.protocols += row->proto_name;
    proxy_args.protocols += " ";
  }
  proxy_args.protocols += "<br>\n";
}

void record_config_line(std::string_view name, std::string_view value) {
  if (!proxy_args.settings_started) {
    proxy_args.settings += "<br>\nand the following options were set in the configuration file<br><br>\n";
    proxy_args.settings_started = true;
  }
  std::string line;
  if (!name.empty()) {
    const std::string e = html_escape(name);
    line += documentation_link("/ht/en/zqw2man.html#" + e, e) + " ";
  }
  if (!value.empty()) {
    const std::string v = html_escape(value);
    constexpr std::string_view scheme = "http://";
    if (v.size() >= scheme.size() && compare_nocase_n(v.c_str(), scheme.data(), 7) == 0)
      line += "<a href=\"" + v + "\">" + v + "</a>";
    else
      line += v;
  }
  line += "<br>\n";
  proxy_args.settings += line;
}

void record_authority(std::string_view dir, std::string_view fingerprint) {
  proxy_args.authority = "<h2>The local authority that vouches for the inspected sites</h2>\n"
                         "<pre>ca-dir " +
                         html_escape(dir) + "\nSHA-256 fingerprint " + html_escape(fingerprint) +
                         "</pre>\n";
}

void record_versions() {
  std::string tail = "<h2>Source versions:</h2>\n<pre>";
  for (const char* const* module = module_versions; *module != nullptr; ++module) {
    tail += *module;
    tail += "\n";
  }
  tail += "</pre>";
  tail += "<p>This ";
  tail += brand_html;
  tail += " supports POSIX regular expressions in the path specs.\n";

  tail += "<small><small><p>\n";
  tail += "Mordane removes what the browser's headers say about its user, answers the "
          "requests its rule files block or do not trust with a page of its own, and passes "
          "cookies only where its cookiefile allows. ";
  tail += "How to write its rule files is explained in the " +
          documentation_link("/ht/en/zqw2man.html", "manual") + " and the " +
          documentation_link("/ht/en/zqw2faq.html", "questions and answers") + ".\n";
  tail += "<p>It comes with no warranty of any kind; see the " +
          documentation_link("/ht/en/zqw2copy.html", "copying conditions") + ".\n";
  tail += "</small>";
  tail += "<address>Questions about this proxy go to whoever runs it on this machine.</address>\n";
  tail += "</small></body></html>\n";
  proxy_args.tail = std::move(tail);
}

std::optional<std::string> assemble_status_page(request_info&, conn_state& conn) {
  std::string page = proxy_args.head;
  page += proxy_args.settings;
  page += proxy_args.protocols;
  // The listings of the versions in force for this connection, which may be
  // older than the files on disk; the blocklists follow the blockfile.
  for (const rule_file_kind* kind = rule_file_kinds; kind->file_word != nullptr; ++kind) {
    if (kind->reference == nullptr) {
      for (const std::shared_ptr<const rule_file>& list : conn.block_lists)
        if (list) page += list->listing;
    } else if (const std::shared_ptr<const rule_file>& version = conn.*kind->reference) {
      page += version->listing;
    }
  }
  page += proxy_args.authority;
  page += proxy_args.tail;
  return page;
}

}  // namespace mordane
