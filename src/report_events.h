// What the progress endpoint tells of the reports it reads, for whoever watches the streams: the
// endpoint calls these, and the watch (StreamWatch in the program) fills them in.
#pragma once

#include <functional>
#include <string>

#include "multistream.h"
#include "progress.h"

// Each called on the loop, by the endpoint; all four are set, or none.
struct ReportEvents {
  // A report for `key` began: the id its later calls carry.
  std::function<int(const std::string& key)> began;
  // A block of report `id` completed, with its record and figures, before the record is printed.
  std::function<void(int id, const streamData& rec, const BlockFigures& figures)> block;
  // Report `id` ended, however it ended.
  std::function<void(int id)> ended;
  // The interrupt's shutdown closed the endpoint: no report can come any more.
  std::function<void()> endpointClosed;
};
