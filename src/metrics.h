// The metrics of a run in Prometheus' text exposition format. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "health.h"

// The content type of the text exposition format that renderMetrics writes.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What every scrape of a run shows besides its streams.
struct RunInfo {
  std::string version;                // of the program, for multistream_build_info
  double startTime = 0;               // seconds since the Unix epoch
  std::chrono::seconds upWindow{10};  // how recent an advance must be for a stream to be up
  // The run reads config.yaml again when it is saved: its reloads are counted.
  bool reloads = false;
  uint64_t reloadsTaken = 0, reloadsRefused = 0;
  bool restartStreams = false;  // streams start again alone: their restarts are shown
};

// The text exposition of the run and of every stream of a table: each stream labelled with its
// masked key and its number (its 1-based place in the list at the start; a stream a reload adds
// takes a number no other stream of the run had), never its key. A stream whose encoder is not
// running shows as down with its counters, without the gauges of a live one. Each sample's name
// and labels are made once, for the table's places, so that a scrape only copies them and writes
// the numbers.
class MetricsText {
 public:
  explicit MetricsText(const StreamTable& table);
  // The text for `table` (the one given at construction, or one with the same places) at `now`,
  // into *out, which it clears first: a caller that keeps *out keeps its capacity from scrape to
  // scrape, where a fresh string of this size would be new pages from the system each time.
  void render(const StreamTable& table, const RunInfo& run, Clock::time_point now,
              std::string* out) const;

 private:
  std::vector<std::string> prefixes_;  // "name{labels} ", family by family, place by place
};

// The same as a value, for the tests.
inline std::string renderMetrics(const StreamTable& table, const RunInfo& run,
                                 Clock::time_point now) {
  std::string out;
  MetricsText(table).render(table, run, now, &out);
  return out;
}
