// core/startup.h: the program's start-up (configuration file, log and jar files,
// loaders, listening socket) and the accept loop.
#pragma once
#include <cstdio>

#include "core/records.h"

namespace mordane {

// Reads the configuration from file into settings, reporting every problem;
// returns the number of unrecognized directives.
int read_configuration(FILE* file);
// Start-up and the accept loop; returns only by exiting (status 1 on failure).
[[noreturn]] void run_proxy(int argc, char** argv, const build_variant& variant);

}  // namespace mordane
