// Starting an encoder process and waiting for its end. One file per platform implements this
// (named so that it does not shadow the C runtime's <process.h>, which Asio includes on Windows).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
using ChildId = void*;  // the process handle
#else
using ChildId = int;  // the process id
#endif
// A started encoder, until waitChild has seen its end.
struct Child {
  ChildId id{};
};

// The full path of the executable `name` in the absolute entries of the search path `path`
// (PATH's value), or "" when there is none. Relative entries, "." and empty ones are skipped, so
// a copy in the working directory is never found.
std::string findExecutable(const std::string& name, const char* path);

// The end of the message that no encoder was found, on every system: "" when the search skipped
// no entry of PATH, else " (" how many it skipped as not full paths and `example`, one of them,
// saying when it `spaced` an absolute folder with spaces around it, ")".
inline std::string skippedEntriesNote(size_t skipped, std::string_view example, bool spaced) {
  if (skipped == 0) return "";
  std::string note = " (";
  note += skipped == 1
              ? "1 entry of PATH skipped as not a full path: \""
              : std::to_string(skipped) + " entries of PATH skipped as not full paths, such as \"";
  note += example;
  note += spaced ? "\", which has spaces around it)" : "\")";
  return note;
}

// Starts `name`, looked up with findExecutable, with args as separate arguments, no shell,
// standard streams on the null device, the environment plus `extraEnv` ("NAME=value" entries)
// and the working directory inherited, in a process group of its own. Returns "" on success,
// else the reason.
std::string startChild(const std::string& name, const std::vector<std::string>& args,
                       const std::vector<std::string>& extraEnv, Child* child);

// Waits for the child to end. Returns "" when it exited with status 0, else "exit status N" or a
// text that names the signal that ended it.
std::string waitChild(Child* child);

// The folder of this program's own executable, or an empty path when the system does not say.
std::filesystem::path programFolder();
