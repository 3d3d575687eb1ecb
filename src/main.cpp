// multistream: publishes one video file to several stream keys of one server at once, one
// ffmpeg per key, and shows how each stream is doing.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "channels.h"
#include "config.h"
#include "config_watch.h"
#include "console.h"
#include "display.h"
#include "frame_queue.h"
#include "multistream.h"
#include "progress_server.h"
#include "reload.h"
#include "stream.h"
#include "stream_watch.h"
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
  RunSettings run{cfg.Server, cfg.VideoFilePath, "", cfg.PrintReport, cfg.RestartStreams};
  const std::vector<std::string>& streamKeys = cfg.StreamKeys;

  // The screen is written on a thread of its own: a console that stops taking output (a
  // selection held in its window, Ctrl-S, a stalled remote terminal) holds that thread alone,
  // while the loop goes on taking records, so that no report and no encoder waits for the screen.
  FrameQueue frames;
  std::promise<void> writerDone;
  std::future<void> writerEnded = writerDone.get_future();
  std::thread writer;
  try {
    writer = std::thread([&] {
      writeFrames(frames, writeStdout);
      writerDone.set_value();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the printer writes each frame itself, as it is drawn.
  }
  const bool writerStarted = writer.joinable();
  Printer printer(streamKeys, color, [&, writerStarted](std::string_view frame) {
    if (writerStarted) {
      frames.put(frame);
    } else {
      writeStdout(frame);
    }
  });
  run.printer = &printer;

  // Listen before the first encoder starts: an encoder whose progress target refuses the
  // connection exits at once with an error. Loopback only: the encoders post to localhost. Every
  // record goes to the printer on the server's loop.
  ProgressServer server([&](const streamData& d) { printer.print(d); });
  if (Error e = server.listen(cfg.ProgressPort)) fatal("Failed to start server: " + e.message());
  // The port listened on: the configured one, or the free one found for port 0, which the
  // encoders must be told.
  run.progressURL = "http://localhost:" + std::to_string(server.port()) + "/progress";
  // The loop runs to the end of the process: the encoders' ends and the end of the run come on
  // it after a shutdown too, when it may have no connection left to serve.
  auto loopKept = boost::asio::make_work_guard(server.loop());

  // One channel per key, each living on the loop, where `running` counts down as they are over.
  // Main waits on a condition variable rather than a future: under ThreadSanitizer an interrupt
  // that lands on this thread is handled only in a wait the sanitizer knows, and a future's is a
  // bare futex.
  std::mutex mu;
  std::condition_variable changed;
  size_t running = streamKeys.size();
  std::string failure;  // the first channel over with a failed end that nothing started again

  // One channel per place, each starting its encoder and judging its end on the loop; a reload
  // changes them.
  const RunningList starting = startingList(cfg);
  Channels::Parts parts{run, std::getenv("FFREPORT") != nullptr,
                        [&](const std::string& failed) {
                          std::lock_guard<std::mutex> lock(mu);
                          if (failure.empty()) failure = failed;
                          if (--running == 0) changed.notify_one();
                        },
                        [&] {
                          std::lock_guard<std::mutex> lock(mu);
                          ++running;
                        }};
  Channels channels(server.loop(), std::move(parts), starting);
  std::optional<Reloader> reloader;

  // Stall detection and metrics, on the endpoint's loop, only when config.yaml asks for them, and
  // the streams' table whenever they start again alone (their waits grow unless they moved on)
  // or a reload may change them (the table takes the new list).
  std::optional<StreamWatch> monitor;
  if (cfg.StallSeconds > 0 || !cfg.MetricsAddress.empty() || cfg.RestartStreams || cfg.Reload) {
    std::optional<ListenAddress> metrics;
    ListenAddress address;
    // readConfig has checked it: it parses.
    if (!cfg.MetricsAddress.empty() && !parseListenAddress(cfg.MetricsAddress, &address))
      metrics = address;
    auto fail = [](const std::string& why) { fatal("Failed to start metrics server: " + why); };
    auto stalled = [](const std::string& label, const std::string& why) {
      fatal("FFmpeg stalled for stream key " + label + ": " + why);
    };
    StreamWatch::Settings settings{
        streamKeys, cfg.StallSeconds, metrics, MULTISTREAM_VERSION_TEXT, stalled, fail};
    if (cfg.RestartStreams) {
      // A stalled stream is ended and started again alone.
      settings.onStalledPlace = [&](size_t place, const std::string& why) {
        channels.at(place).stalled(why);
      };
      settings.restartStreams = true;
    }
    if (cfg.RestartStreams || cfg.Reload) {
      // After Ctrl-C nothing starts again, nor does a reload start or change a stream.
      settings.onShutdown = [&] {
        channels.noMoreStarts();
        if (reloader) reloader->stop();
      };
    }
    settings.reload = cfg.Reload;
    monitor.emplace(server.loop(), std::move(settings));
    if (Error e = monitor->listen()) fail(e.message());
    monitor->start();
    server.watchWith(monitor->reportEvents());
    run.monitor = &*monitor;
  }
  startInterruptWatcher(&server);
  startServerTask(&server);

  // In list order, on the loop, where each channel lives from now on.
  boost::asio::post(server.loop(), [&] { channels.startAll(); });

  // config.yaml read again when saved, and on SIGHUP where no terminal sends one; each reload on
  // the loop, after the first starts.
  ConfigWatchOwner configWatch;  // on the loop, for the rest of the run
  if (cfg.Reload) {
    Reloader::Hooks hooks;
    hooks.apply = [&](const ReloadPlan& plan) { channels.apply(plan); };
    hooks.log = [](const std::string& line) { logLine(line); };
    hooks.counted = [&](bool taken) { monitor->reloaded(taken); };
    reloader.emplace("config.yaml", starting, run.progressURL, std::move(hooks));
    boost::asio::post(server.loop(), [&] {
      auto reload = [&](bool asked) { return [&, asked] { reloader->reload(asked); }; };
      if (Error e =
              watchConfig(server.loop(), "config.yaml", kConfigQuiet, reload(false), &configWatch))
        fatal("Failed to watch config.yaml: " + e.message());
      if (Error e = watchHangup(server.loop(), reload(true)))
        fatal("Failed to watch config.yaml: " + e.message());
    });
  } else {
    // Without the setting a hang-up that no terminal sent (systemctl reload) changes nothing, and
    // says so: ending the run would stop the service for good, as systemd takes SIGHUP for a
    // clean end and does not restart it.
    boost::asio::post(server.loop(), [&] {
      auto refused = [] {
        logLine(
            "Not reloaded: config.yaml is read again only with reload: true, which takes effect at "
            "the next start");
      };
      if (Error e = watchHangup(server.loop(), refused))
        fatal("Failed to watch config.yaml: " + e.message());
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return running == 0; });
  }
  // A stream that waited to start again when Ctrl-C came ended with a failure: the run's status
  // says so, once the others have ended.
  if (!failure.empty()) fatal(failure);

  // The end gives the reports and the screen one second at most: a pipe nobody reads, a
  // terminal paused with Ctrl-S, or a connection that does not end would hold them, and the run's
  // end waits for no one. First the reports still coming in: an encoder exits right after its
  // last block, without waiting for our answer, so that block may not have been read yet. Then
  // the frame being drawn: a frame cut in half would stay on screen.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  server.readLastReports(deadline).wait_until(deadline);
  frames.close();
  if (writerStarted) {
    writerEnded.wait_until(deadline);
    writer.detach();
  }

  // Other threads may still be blocked; end without running destructors they could race.
  std::fflush(stdout);
  std::_Exit(0);
}
