// What asks for a reload of config.yaml: a save of the file, watched by its path (inotify on the
// folder on Linux, a poll of the file's attributes on Windows), and on Linux SIGHUP where no
// terminal can send one. One file per platform implements the watch; the rules are shared.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// How long the file must be still after a change before it is read: a burst of writes (an
// editor writing in pieces, a copy, a volume's swap of several files) is one reload.
inline constexpr std::chrono::milliseconds kConfigQuiet{300};

// The names in the file's folder whose change may change what the file reads: its own, and,
// when it is a symbolic link to a relative path with a folder (a Kubernetes volume's
// "config.yaml -> ..data/config.yaml"), the first part of that path, which the volume swaps.
std::vector<std::string> watchedNames(std::string_view name, std::string_view linkTarget);

// Hands `fire` to the loop once `quiet` has passed since the last poke(). Lives on the loop.
class Debounce {
 public:
  Debounce(boost::asio::io_context& loop, std::chrono::milliseconds quiet,
           std::function<void()> fire)
      : timer_(loop), quiet_(quiet), fire_(std::move(fire)) {}
  void poke();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds quiet_;
  std::function<void()> fire_;
};

// A watch made by watchConfig: watching ends when it goes, which must be on the loop's thread or
// once the loop no longer runs.
class ConfigWatch;
struct ConfigWatchEnd {
  void operator()(ConfigWatch* watch) const;
};
using ConfigWatchOwner = std::unique_ptr<ConfigWatch, ConfigWatchEnd>;

// Has `loop` call `changed` each time `file` (a path; a name alone is in the working folder) has
// changed and then been still for `quiet`: written in place, replaced by a rename (as editors
// save), made anew, or, when it is a link, its link or the link's folder swapped (as a
// Kubernetes volume updates). The file is watched by its path, never by what it is now, so a
// replaced file is watched on, for as long as *watch holds the watch. On failure returns the
// reason, and nothing is watched.
Error watchConfig(boost::asio::io_context& loop, const std::string& file,
                  std::chrono::milliseconds quiet, std::function<void()> changed,
                  ConfigWatchOwner* watch);

// Whether a hang-up signal may ask for a reload: only when the program has no controlling
// terminal (systemd's service, a container, setsid), as a terminal that closes sends one too,
// and an interactive run must still end then.
bool hangupReloads(bool hasControllingTerminal);

// On Linux, when hangupReloads says so for this process, has `loop` call `asked` at every
// SIGHUP; else leaves SIGHUP as it is. On Windows nothing is watched. On failure returns the
// reason.
Error watchHangup(boost::asio::io_context& loop, std::function<void()> asked);
