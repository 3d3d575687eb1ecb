// multistream: publishes one video file to several stream keys of one server at once, one
// ffmpeg per key, and shows how each stream is doing.
#include <cstdlib>
#include <string>
#include <utility>

#include "config.h"
#include "console.h"
#include "display.h"
#include "multistream.h"
#include "run.h"
#include "subprocess.h"

int main() {
  // The standard streams first (a closed pipe no reason to die, no missing stream's number taken
  // by a socket of ours), then the colour rule from what the console is, settled once here and
  // handed to the printer.
  bool stdoutIsTerminal = prepareConsole();
  const bool color = colorAllowed(std::getenv("NO_COLOR"), std::getenv("TERM"), stdoutIsTerminal);

  Config cfg;
  if (Error e = readConfig("config.yaml", programFolder(), &cfg))
    fatal("Error reading config file: " + e.message());

  // The run's settings and its parts live here, in a main that never returns (it ends the
  // process with _Exit), so every thread may use them to the end.
  Run run(std::move(cfg), color);
  run.showScreen();
  if (Error e = run.openEndpoint()) fatal("Failed to start server: " + e.message());
  if (Error e = run.watchStreams()) fatal("Failed to start metrics server: " + e.message());
  run.startStreams();
  run.watchConfig();
  if (Error e = run.serve()) fatal("Failed to start server: " + e.message());

  // A stream that waited to start again when Ctrl-C came ended with a failure: the run's status
  // says so, once the others have ended.
  if (std::string failure = run.waitForStreams(); !failure.empty()) fatal(failure);
  run.end();
}
