// A reload of config.yaml while the run goes on: what the new file changes (the plan, pure), the
// line that says so, and the reloader on the endpoint's loop that reads the file, plans and hands
// the plan on to be carried out.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "error.h"

// The streams of a run as a reload sees them: the configuration they run with, and each place's
// stream number. A number is given once per run and never again: the places at the start are
// 1, 2, 3..., a stream added later takes the next one, and a kept or restarted stream keeps its
// own, so its metrics series and report file stay its own wherever its place moves to.
struct RunningList {
  Config cfg;
  std::vector<size_t> numbers;  // one per key of cfg.StreamKeys
  size_t nextNumber = 1;
};

// The running list of a run that starts with `cfg`.
RunningList startingList(const Config& cfg);

// What a reload changes. Every place of the new list either keeps a running stream or starts
// one; every running stream that no new place keeps is removed.
struct ReloadPlan {
  // Per place of the new list: the running place (0-based) whose stream it keeps, or none for a
  // stream to start.
  std::vector<std::optional<size_t>> from;
  // New places that keep a stream whose argument list changed: ended and started again.
  std::vector<size_t> restarted;
  // Running places that no new place keeps, in order.
  std::vector<size_t> removed;
  // Changed settings that a running program cannot take ("progress_port", ...), in the order of
  // the file's fields; they keep their running values until the next start.
  std::vector<std::string> waiting;
  // The list the run goes on with: the file's, with the waiting settings as they run.
  RunningList next;

  size_t added() const;
  size_t kept() const;  // neither added nor restarted
};

// Refuses a file that a running program cannot take: on failure returns the reason (an empty
// list of keys, which would end every stream: stopping the program does that).
Error checkReload(const Config& file);

// Matches the file's keys to the running places: the n-th place of a key in the new list keeps
// the n-th running place of that key, so a key that moved keeps its stream, and a key listed
// twice keeps both of its own. A kept stream is restarted when its encoder's argument list
// (server, video file, print_report) is not the one it runs with; `progressURL` is the running
// endpoint's, which a reload never changes.
ReloadPlan planReload(const RunningList& running, const Config& file,
                      const std::string& progressURL);

// The line a reload writes on standard error (without the time): how many streams were added,
// removed, restarted and kept, each changed one by its masked key, and the settings that wait.
//   Reloaded config.yaml: 1 added (****abcd), 0 removed, 0 restarted, 2 kept
std::string reloadLine(const RunningList& running, const ReloadPlan& plan);
// The line of a refused file (without the time): the reason as at the start, and that nothing
// changed.
std::string refusedLine(const std::string& why);

// Reads config.yaml again on the endpoint's loop, when the watch or a signal asks, and hands each
// plan to `apply`. A file whose bytes are those last read is no save at all (an editor touching
// it, a Kubernetes volume swapping in the same data) and is skipped, unless a reload was asked
// for. A refused file changes nothing; the next save is read again.
class Reloader {
 public:
  struct Hooks {
    // Carries the plan out (the streams started, ended and restarted); on the loop.
    std::function<void(const ReloadPlan&)> apply;
    // One line for standard error: the program's writes it with the time.
    std::function<void(const std::string&)> log;
    // Counted in the metrics: true for a reload taken, false for a file refused.
    std::function<void(bool taken)> counted;
  };
  // Reads `file` once now: bytes that decode to the running configuration are no change.
  Reloader(std::string file, RunningList running, std::string progressURL, Hooks hooks);

  // The file was saved (or a reload asked for with `asked`): reads it and, if it changed and can
  // be taken, applies the plan and logs it; else logs the refusal.
  void reload(bool asked);
  // From now on reload() does nothing: after the interrupt no stream starts any more.
  void stop() { stopped_ = true; }
  const RunningList& running() const { return running_; }

 private:
  std::string file_;
  RunningList running_;
  std::string progressURL_;
  Hooks hooks_;
  std::optional<std::string> lastText_;  // the bytes last read, taken or refused
  bool stopped_ = false;
};
