// core/startup.h: the program's start-up (configuration file, log and jar files,
// loaders, listening socket) and the accept loop.
#pragma once
#include <cstdio>
#include <optional>
#include <string>

#include "core/records.h"

namespace mordane {

// The "listen-address" value of the configuration (the last one wins), or
// nullopt when none was given. read_configuration fills it; apply_listen_spec
// splits it into settings.listen_host and settings.listen_port.
extern std::optional<std::string> listen_spec;

// Reads the configuration from file into settings, reporting every problem;
// returns the number of unrecognized directives.
int read_configuration(FILE* file);
// Splits a listen specification at its first colon: the text before it is the
// host (empty: all interfaces, listen_host nullopt), a non-empty text after it
// the port. Without a colon the whole text is the host and the port is kept.
// nullopt changes nothing. A port outside 1-65535 logs "invalid bind port spec"
// and returns -1; otherwise 0.
int apply_listen_spec(const std::optional<std::string>& spec);
// The default cookie that tells every site what the user refuses.
extern const char* const default_wafer;
// Start-up and the accept loop; returns only by exiting (status 1 on failure).
[[noreturn]] void run_proxy(int argc, char** argv, const build_variant& variant);

}  // namespace mordane
