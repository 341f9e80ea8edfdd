// rules/status.h: the texts of the status page, recorded while the program
// starts, and the page assembled from them and a connection's rule versions.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace mordane {

struct proxy_args_texts {
  std::string head;       // status line, page top, the command line
  std::string settings;   // one line per configuration directive
  std::string protocols;  // the gateway protocol names
  std::string authority;  // the local authority's folder and fingerprint, when one is set
  std::string tail;       // module versions and closing block
  bool settings_started = false;
};
extern proxy_args_texts proxy_args;
extern const char* const documentation_host;

void record_invocation(int argc, char** argv);
void record_config_line(std::string_view name, std::string_view value);
void record_versions();
// The local authority of ca-dir: its folder and the SHA-256 fingerprint of
// its certificate (never anything of its key).
void record_authority(std::string_view dir, std::string_view fingerprint);
// The whole status page for conn: head, settings, protocols, the listings of
// conn's block, cookie, trust, forward and inspect versions, the local
// authority, tail.
std::optional<std::string> assemble_status_page(request_info& req, conn_state& conn);

}  // namespace mordane
