// What the fake encoder (tests/fake_ffmpeg.cpp) needs of its system, one file per system:
// tests/fake_ffmpeg_posix.cpp and tests/fake_ffmpeg_win.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "socket.h"

namespace fake {

// The arguments after the program's name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);
unsigned long processId();
// The value of an environment variable as UTF-8, or nothing when it is unset.
std::optional<std::string> environment(const char* name);

// The handles this process was given by its parent, one a line: on POSIX the descriptors open
// ("0", "1", ...), on Windows every file, pipe (a socket shows as one) or device other than the
// three standard ones and its own ("VALUE TYPE PATH"). Called first, before any of our own.
std::string inheritedHandles();
// What this system tells of how the process was started, as records (suffix, text): on POSIX
// its process group (".pgid"), on Windows the process that started it (".parent") and whether
// it runs in a job (".job", "1" or "0").
std::vector<std::pair<std::string, std::string>> startRecords();

// From now on a SIGINT or SIGTERM is written to the file `path` ("INT" or "TERM" a line) and
// the process goes on; nothing on Windows, where the encoder has a console of its own.
void recordSignals(const std::string& path);
// Holds the file `path` open to the process's end, which deletes it, however it ends (killed
// too); false when it cannot be made. Windows alone: POSIX has no such file.
bool holdAliveFile(const std::string& path);
// Ends the process by SIGKILL (POSIX); returns on Windows, which has no signals.
void endBySignal();
// Ends the process with status 0 and goes on in a child of its own that keeps every descriptor,
// so that the parent's end is seen before what the child sends (POSIX); false on Windows, or
// when no child can be made.
bool continueInChild();
// Ends the process with `code`: all of its 32 bits on Windows, as a crash's exception code is.
[[noreturn]] void exitWith(unsigned long code);

// A TCP connection to `host` at `port`, trying each of its addresses as ffmpeg does; not ok()
// when none answers.
OwnedSocket connectTo(const std::string& host, const std::string& port);

}  // namespace fake
