// What an encoder of a stream is given: its argument list, its environment, the run's settings.
#pragma once

#include <string>
#include <vector>

// The encoder's argument list for one stream key (the executable's own name not included):
// 45 entries, 46 with "-report" after the progress target. The key is query-escaped in the
// progress target, so the endpoint decodes it back exactly; nothing else is escaped.
std::vector<std::string> buildCmdArgs(const std::string& progressURL,
                                      const std::string& videoFilePath,
                                      const std::string& rtmpServer, bool printReport,
                                      const std::string& streamKey);

// Extra environment for the encoder of the stream with the run's `number` (RunningList: 1, 2, 3...
// at the start, kept through reloads): with reports on and no FFREPORT of the user's, a report
// file of its own ("ffmpeg-%t-streamN.log"), since encoders started in the same second would
// otherwise all write to one file.
std::vector<std::string> encoderEnv(bool printReport, bool userSetFFREPORT, size_t number);

// What every encoder of a run is given, fixed before the first one starts.
struct RunSettings {
  std::string rtmpServer;
  std::string videoFilePath;
  std::string progressURL;  // "http://localhost:PORT/progress"
  bool printReport = false;
  // Each stream's encoder is started again alone after it ends, with a wait (Channel).
  bool restartStreams = false;
};
