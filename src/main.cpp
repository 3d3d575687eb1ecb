// multistream: publishes one video file to several stream keys of one server at once, one
// ffmpeg per key, and shows how each stream is doing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "config.h"
#include "console.h"
#include "display.h"
#include "monitor.h"
#include "multistream.h"
#include "progress_server.h"
#include "stream.h"
#include "subprocess.h"

int main() {
  // The standard streams first (a closed pipe no reason to die, no missing stream's number taken
  // by a socket of ours), then the colour rule from what the console is.
  bool stdoutIsTerminal = prepareConsole();
  settleColor(stdoutIsTerminal);

  std::string err;
  std::optional<Config> cfg = readConfig("config.yaml", programFolder(), &err);
  if (!cfg) fatal("Error reading config file: " + err);

  // The run's settings and its one queue live here, in a main that never returns (it ends the
  // process with _Exit), so every thread may use them to the end.
  RunSettings run{cfg->Server, cfg->VideoFilePath, "", cfg->PrintReport};
  const std::vector<std::string>& streamKeys = cfg->StreamKeys;
  Chan<streamData> printerChan;

  std::promise<void> displayDone;
  std::future<void> displayEnded = displayDone.get_future();
  std::thread display([&] {
    printer(printerChan, streamKeys);
    displayDone.set_value();
  });

  // Listen before the first encoder starts: an encoder whose progress target refuses the
  // connection exits at once with an error. Loopback only: the encoders post to localhost.
  ProgressServer server(&printerChan);
  err = server.listen(cfg->ProgressPort);
  if (!err.empty()) fatal("Failed to start server: " + err);
  // The port listened on: the configured one, or the free one found for port 0, which the
  // encoders must be told.
  run.progressURL = "http://localhost:" + std::to_string(server.port()) + "/progress";

  // Stall detection and metrics, on the endpoint's loop, only when config.yaml asks for them.
  std::optional<Monitor> monitor;
  if (cfg->StallSeconds > 0 || !cfg->MetricsAddress.empty()) {
    std::optional<ListenAddress> metrics;
    if (!cfg->MetricsAddress.empty()) metrics = parseListenAddress(cfg->MetricsAddress, &err);
    auto fail = [](const std::string& why) { fatal("Failed to start metrics server: " + why); };
    auto stalled = [](const std::string& label, const std::string& why) {
      fatal("FFmpeg stalled for stream key " + label + ": " + why);
    };
    monitor.emplace(server.loop(), Monitor::Settings{streamKeys, cfg->StallSeconds, metrics,
                                                     MULTISTREAM_VERSION_TEXT, stalled, fail});
    err = monitor->listen();
    if (!err.empty()) fail(err);
    monitor->start();
    server.watchWith(&*monitor);
    run.monitor = &*monitor;
  }
  startInterruptWatcher(&server);
  startServerTask(&server);

  std::vector<std::thread> workers;
  workers.reserve(streamKeys.size());
  for (size_t i = 0; i < streamKeys.size(); ++i) {
    try {
      workers.emplace_back([&, i] { stream(run, streamKeys[i], i + 1); });
    } catch (const std::system_error& e) {
      fatal("Failed to start ffmpeg for stream key " + keyLabel(streamKeys[i]) + ": " + e.what());
    }
  }
  for (std::thread& w : workers) w.join();

  // The end gives the reports and the screen one second at most: a pipe nobody reads, a
  // terminal paused with Ctrl-S, or a connection that does not end would hold them, and the run's
  // end waits for no one. First the reports still coming in: an encoder exits right after its
  // last block, without waiting for our answer, so that block may not have been read yet. Then
  // the frame being drawn: a frame cut in half would stay on screen.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  server.readLastReports(deadline);
  printerChan.close();
  displayEnded.wait_until(deadline);
  display.detach();

  // Other threads may still be blocked; end without running destructors they could race.
  std::fflush(stdout);
  std::_Exit(0);
}
