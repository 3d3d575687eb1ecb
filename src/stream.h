// The stream worker: one encoder process per stream key, started, and waited for on the loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

// The encoder's argument list for one stream key (the executable's own name not included):
// 45 entries, 46 with "-report" after the progress target. The key is query-escaped in the
// progress target, so the endpoint decodes it back exactly; nothing else is escaped.
std::vector<std::string> buildCmdArgs(const std::string& progressURL,
                                      const std::string& videoFilePath,
                                      const std::string& rtmpServer, bool printReport,
                                      const std::string& streamKey);

// Extra environment for the encoder of the stream at 1-based `position`: with reports on and no
// FFREPORT of the user's, a report file of its own ("ffmpeg-%t-streamN.log"), since encoders
// started in the same second would otherwise all write to one file.
std::vector<std::string> encoderEnv(bool printReport, bool userSetFFREPORT, size_t position);

class Monitor;

// What every encoder of a run is given, fixed before the first one starts.
struct RunSettings {
  std::string rtmpServer;
  std::string videoFilePath;
  std::string progressURL;  // "http://localhost:PORT/progress"
  bool printReport = false;
  Monitor* monitor = nullptr;  // told of each encoder's start and end, when the run watches them
};

// Starts the encoder for streamKey (at 1-based `position` in the configured list) and has `loop`
// wait for its end, with no thread of its own; `ended` runs on the loop once it exited with
// status 0. A start that fails, and any other end, is the stream's own fatal report.
void stream(boost::asio::io_context& loop, const RunSettings& run, const std::string& streamKey,
            size_t position, std::function<void()> ended);
