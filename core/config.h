// core/config.h: the configuration file: the table of its directives, the
// reader that applies them to the settings, and the listen specification.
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

// The configuration reader's directives (directive_row, core/records.h);
// load_configuration names it as configuration_directives for the pages
// that describe them.
extern const directive_row directive_table[];

// Opens the configuration file for reading; nullptr with errno set when it
// cannot be opened or is a directory (EISDIR).
FILE* open_configuration(const char* path);
// Reads the configuration from file into settings, reporting every problem
// with its line number and line; returns the number of lines in error:
// unrecognized directives, values holding a control character other than a
// tab, and values their directive refuses (none of them applied).
int read_configuration(FILE* file);
// Splits a listen specification at its first colon: the text before it is the
// host (empty: all interfaces, listen_host nullopt), a non-empty text after it
// the port. Without a colon the whole text is the host and the port is kept.
// nullopt changes nothing. A port outside 1-65535 logs "invalid bind port spec"
// and returns -1; otherwise 0.
int apply_listen_spec(const std::optional<std::string>& spec);

}  // namespace mordane
