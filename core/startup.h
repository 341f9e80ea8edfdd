// core/startup.h: the program's start-up (configuration file, log and jar files,
// loaders, listening socket), the command line and the accept loop.
#pragma once
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace mordane {

// The default cookie that tells every site what the user refuses.
extern const char* const default_wafer;
// What every way of running the program does first: installs the build
// variant, the log label and the unbuffered standard output as the log, and
// records the invocation for the status page.
void begin_program(int argc, char** argv, const build_variant& variant);
// Start-up short of the listening socket: reads the configuration file
// (nullptr: none, every default), opens the logfile and jarfile, checks the
// listen address and loads every rule file, reporting each problem as start-up
// does. With log_on_terminal the logfile is only tried and the messages stay
// where the log was (the standard output for --check, the running log when
// a reload tries the file). 0 when the proxy could go on to listen, else 1.
int load_configuration(const char* config_path, bool log_on_terminal);

// The command-line options: words beginning with "-", wherever they stand.
struct option_call {
  char* const* operands;  // the operand words, in their order
  int count;
};
struct option_row {
  const char* long_name;   // "--check"; nullptr ends the table
  const char* short_name;  // "-h", or nullptr
  const char* operands;    // as the usage text names them, "" for none
  int least, most;         // how many operand words it takes
  const char* help;        // one or more lines, "\n" between them
  int (*run)(const option_call& call);  // the exit status
  const char* alias = nullptr;  // a second short name ("-V"), or nullptr
};
extern const option_row option_table[];
// The usage lines, one per way of invoking the program.
std::string usage_synopsis();
// What --help prints: the usage lines and a line per option.
std::string usage_text();
// A command line sorted as getopt_long sorts it: every word that begins with
// "-" is an option wherever it stands, the others are operands in their
// order, and after "--" every word is an operand. The pointers are argv's.
struct command_words {
  std::vector<char*> options;
  std::vector<char*> operands;
};
command_words sort_words(int argc, char** argv);
// Runs the one option of words (options not empty) with the operands; an
// unknown option, a second one, or the wrong number of operands writes a
// message and the usage lines to standard error. The program's exit status.
int run_option(const command_words& words);

// Start-up and the accept loop; returns only by exiting (status 1 on failure).
[[noreturn]] void run_proxy(int argc, char** argv, const build_variant& variant);

}  // namespace mordane
