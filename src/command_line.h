// A Windows command line made of separate arguments, so that the child's C runtime (and
// CommandLineToArgvW) gives each back whole. Pure, built on every system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One argument in the form that CommandLineToArgvW and the C runtime give back unchanged: as it
// is when it needs no quotes, else in quotes with backslashes doubled before a quote or the end.
std::string quoteArg(std::string_view arg);
// The command line of a process: `name` (which must hold no quote), then each argument quoted.
std::string commandLine(std::string_view name, const std::vector<std::string>& args);
