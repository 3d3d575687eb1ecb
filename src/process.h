// Starting an encoder process and waiting for its end. One file per platform implements this.
#pragma once

#include <string>
#include <vector>

struct Child {
#ifdef _WIN32
  void* handle = nullptr;
#else
  int pid = -1;
#endif
};

// The full path of the executable `name` in the absolute entries of the search path `path`
// (PATH's value), or "" when there is none. Relative entries, "." and empty ones are skipped, so
// a copy in the working directory is never found.
std::string findExecutable(const std::string& name, const char* path);

// Starts `name`, looked up with findExecutable, with args as separate arguments, no shell,
// standard streams on the null device, the environment plus `extraEnv` ("NAME=value" entries)
// and the working directory inherited, in a process group of its own. Returns "" on success,
// else the reason.
std::string startChild(const std::string& name, const std::vector<std::string>& args,
                       const std::vector<std::string>& extraEnv, Child* child);

// Waits for the child to end. Returns "" when it exited with status 0, else "exit status N" or a
// text that names the signal that ended it.
std::string waitChild(Child* child);
