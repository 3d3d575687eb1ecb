// The state of every configured stream as its encoder and its reports show it, and the rule that
// calls a stream stalled. Pure: the caller gives every time, and one thread owns a table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history.h"
#include "multistream.h"
#include "progress.h"

using Clock = std::chrono::steady_clock;

// A report's number ("29.97", "  0.985x" with its "x", "8089.6kbits/s" with its unit), or nothing
// for "N/A", an empty text or anything else.
std::optional<double> reportNumber(std::string_view text);
// The bitrate in bits per second: ffmpeg's "kbits/s" times 1000; nothing without that unit.
std::optional<double> bitsPerSecond(std::string_view bitrate);
// A whole count ("1234"), or nothing.
std::optional<uint64_t> reportCount(std::string_view text);
// The block's output time in microseconds: out_time_us, else out_time_ms (microseconds too),
// else out_time ("HH:MM:SS.ffffff"); nothing when the block has none of them or only "N/A".
std::optional<int64_t> outTimeMicros(const BlockFigures& f);
// "HH:MM:SS.ss" for a message.
std::string outTimeText(int64_t micros);

// One place of the configured list.
struct StreamState {
  // kWaiting: not started yet; kRestarting: its encoder ended, and it starts again at restartAt.
  enum class Phase { kWaiting, kRunning, kEnded, kRestarting };

  std::string key;    // for matching reports to places; never shown
  std::string label;  // keyLabel(key)
  // Its number in the run, never another stream's: its place at the start, the next free one
  // for a stream a reload added; a reload that moves it keeps it. The metrics' `stream` label
  // and the status page's row id.
  size_t number = 0;
  Phase phase = Phase::kWaiting;
  uint64_t restarts = 0;          // new starts after an end, the first start not counted
  std::string endReason;          // why the last encoder ended ("exit status 1", a stall), if known
  Clock::time_point restartAt;    // of the next start, while kRestarting
  Clock::time_point started;      // of the encoder
  Clock::time_point lastAdvance;  // the start, then each block that moved out_time forward
  Clock::time_point lastBlock;    // valid once blocks > 0
  bool advanced = false;          // a block has moved out_time forward since the start
  uint64_t blocks = 0;
  int report = -1;                            // the report that feeds this place now; -1 none
  std::optional<int64_t> outTime;             // the latest out_time of that report, microseconds
  std::optional<int64_t> lastOutTime;         // the latest of any report, for messages and metrics
  std::optional<double> fps, bitrate, speed;  // of the latest block; nothing for "N/A"
  uint64_t frames = 0, dropped = 0, duplicated = 0;
  History history;  // the last minutes of bitrate and speed, one sample every kSampleInterval
};

// The stall rule: a running encoder whose output time (out_time) has not moved forward for
// `window`, counted from its start, is stalled. It covers an encoder that never reports, one
// that stops reporting, and one that goes on reporting the same out_time (newer ffmpeg does, with
// its output blocked). A slow encoder is not: its out_time still moves.
bool isStalled(const StreamState& s, Clock::time_point now, std::chrono::seconds window);
// Up: running, and its out_time moved forward within `window` (the start does not count).
bool isUp(const StreamState& s, Clock::time_point now, std::chrono::seconds window);
// What the history keeps of `s` at `now`: the latest bitrate and speed while its out_time moves
// (moved within a sample's interval), zero for both while it runs without moving (nothing goes
// out, whatever the encoder last said), none while no encoder runs.
History::Sample sampleOf(const StreamState& s, Clock::time_point now);

// The streams of a run, one per place in the list. Reports come by key alone, so a key listed
// twice has its reports matched to its places: each new report goes to the first running place
// of its key that no report feeds.
class StreamTable {
 public:
  explicit StreamTable(const std::vector<std::string>& keys);

  // The encoder of the 0-based `place` started at `now`.
  void encoderStarted(size_t place, Clock::time_point now);
  // The encoder of `place` ended. Should a report still feed it while another running place of
  // its key has none, the report moves there: the ended encoder's own would have closed.
  void encoderEnded(size_t place);
  // The ended encoder of `place` is to be started again at `at`, having ended for `reason`.
  void restartPlanned(size_t place, const std::string& reason, Clock::time_point at);
  // A report for `key` began; returns its id for block() and reportEnded(), or -1 when the key
  // is not configured (its blocks are then ignored). The place keeps its out_time: a report its
  // encoder opens again moves it forward only past that.
  int reportBegan(const std::string& key);
  // A block of report `id` completed at `now` with these figures.
  void block(int id, const streamData& rec, const BlockFigures& f, Clock::time_point now);
  void reportEnded(int id);
  // Adds every stream's sample at `now` to its history.
  void sample(Clock::time_point now);
  // A reload's new list: place i keeps the state of the running place from[i], or starts afresh
  // for keys[i]; each place takes numbers[i]. The reports of a place no one keeps are dropped.
  void reshape(const std::vector<std::string>& keys, const std::vector<std::optional<size_t>>& from,
               const std::vector<size_t>& numbers);

  // The first place stalled at `now`, if any.
  std::optional<size_t> firstStalled(Clock::time_point now, std::chrono::seconds window) const;
  // Why the stalled `place` is: "no progress for N s (...)", for the fatal message after its
  // label.
  std::string stallReason(size_t place, Clock::time_point now, std::chrono::seconds window) const;

  const std::vector<StreamState>& streams() const { return streams_; }

 private:
  std::vector<StreamState> streams_;
  std::unordered_map<int, size_t> reports_;  // open reports of configured keys, by id
  int nextReport_ = 0;
};
