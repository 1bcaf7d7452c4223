// The command line: options into an Options value, the banner and the usage.
#pragma once

#include "options.h"

namespace vetter {

// What the command line asks for, or how it ends the run early.
enum class ParseResult { RUN, LIST_TESTS, EXIT_OK, EXIT_ERROR };

// Reads the options; on RUN, *first_uri is the index of the first plugin URI
// argument.
ParseResult parse_command_line(Options& options, int argc, char** argv, int* first_uri);

void print_banner(const char* argv0);
void print_usage(const char* argv0);

}  // namespace vetter
