// The console: whether standard output is a terminal, and writing to it. One file per platform.
#pragma once

#include <string_view>

// Readies standard output for the status screen: escape sequences on where the console needs
// it; on POSIX also a closed pipe no longer a reason for the process to die, and a standard
// stream missing at the start given the null device, so that no descriptor of ours takes its
// number (Windows has no such numbering; a missing handle stays missing, and what is written to
// it is dropped). Returns whether standard output is a terminal (a console, or on Windows the
// pipe of an MSYS or Cygwin terminal).
bool prepareConsole();

// Writes all of `bytes` to standard output, in one write where the system allows. Errors are
// ignored: the status screen is not worth stopping for.
void writeStdout(std::string_view bytes);

// Writes all of `bytes` (one line) to standard error, as writeStdout does to standard output.
void writeStderr(std::string_view bytes);

// Writes the fatal line to standard error. Where the console window closes with the process and
// a person sees it (Windows: waitsForKey of key_prompt.h, as when double-clicked in Explorer), the
// line must stay readable: the status screen writes nothing more, a frame being
// written is finished first, and the line is followed by "Press any key to close this window."
// and a wait for one key. Returns when the caller may end the process.
void writeFatal(std::string_view line);
