// Starting an encoder process and waiting for its end. One file per platform implements this
// (named so that it does not shadow the C runtime's <process.h>, which Asio includes on Windows).
#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "owner.h"
#include "path_search.h"

#ifdef _WIN32
using ChildId = void*;  // the process handle
#else
using ChildId = int;  // the process id
#endif
// Gives back what the system keeps for a started child (its process handle on Windows; nothing
// on POSIX, where waitChild reaps it).
void releaseChild(ChildId id);

struct ChildTraits {
  using Handle = ChildId;
  static Handle invalid() { return ChildId{}; }
  static void close(Handle id) { releaseChild(id); }
};
// A started encoder; owns its id from startChild on and releases it when it goes.
using Child = Owner<ChildTraits>;

// The walk of `path` (PATH's value, nullptr when unset) by this system's rules: on POSIX the
// absolute entries of a ":"-separated list, pure; on Windows searchCandidates of path_search.h with
// the PATHEXT of the environment.
PathSearch searchPath(const std::string& name, const char* path);

// The first candidate of `search` that is an executable file, or "" when there is none: a value,
// not a failure (startChild makes the message).
std::string findExecutable(const PathSearch& search);

// Starts `name`, looked up in PATH with searchPath and findExecutable, with args as separate
// arguments, no shell, standard streams on the null device, the environment plus `extraEnv`
// ("NAME=value" entries) and the working directory inherited, in a process group of its own.
// On success *child owns the started process; on failure returns the reason and *child is as it
// was.
Error startChild(const std::string& name, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv, Child* child);

// Waits for the child to end. Returns success when it exited with status 0, else "exit status N"
// or a text that names the signal that ended it.
Error waitChild(Child* child);

// What it takes to end a child early whose end the loop waits for, shared with that wait, which
// marks it once it has seen the end; made by waitChildOn.
struct ChildStop;

// Has `loop` wait for the child's end, with no thread of its own (a pidfd on Linux, the process
// handle on Windows): `ended` then runs on the loop with what waitChild would return. With
// `stop`, *stop is what killChild takes to end it early. On failure returns the reason the wait
// could not be set up, and `ended` never runs.
Error waitChildOn(boost::asio::io_context& loop, Child child,
                  std::function<void(const Error&)> ended,
                  std::shared_ptr<ChildStop>* stop = nullptr);

// Ends the child of `stop` at once, without its say: SIGKILL (through its pidfd where one is
// held, so that a process id used again by then is never hit), TerminateProcess on Windows; a
// stopped (SIGSTOP) process ends too. Its end then comes to the wait as any other end. Does
// nothing once the wait has seen the end. On failure returns the reason.
Error killChild(ChildStop& stop);

// The folder of this program's own executable, or an empty path when the system does not say.
std::filesystem::path programFolder();
