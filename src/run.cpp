// The run's steps: each part made and started in the order the run needs, and its end.
#include "run.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "console.h"
#include "interrupt.h"
#include "multistream.h"
#include "thread_start.h"

Run::Run(Config cfg, bool color)
    : cfg_(std::move(cfg)),
      settings_{cfg_.Server, cfg_.VideoFilePath, "", cfg_.PrintReport, cfg_.RestartStreams},
      starting_(startingList(cfg_)),
      printer_(cfg_.StreamKeys, color,
               [this](std::string_view frame) {
                 if (writerStarted_) {
                   frames_.put(frame);
                 } else {
                   writeStdout(frame);
                 }
               }),
      // Every record goes to the printer on the server's loop.
      server_([this](const streamData& d) { printer_.print(d); }),
      loopKept_(boost::asio::make_work_guard(server_.loop())),
      running_(cfg_.StreamKeys.size()) {}

void Run::showScreen() {
  // The screen is written on a thread of its own: a console that stops taking output (a
  // selection held in its window, Ctrl-S, a stalled remote terminal) holds that thread alone,
  // while the loop goes on taking records, so that no report and no encoder waits for the screen.
  // No thread to be had: the printer writes each frame itself, as it is drawn.
  writerStarted_ = !startThread(
      [this] {
        writeFrames(frames_, writeStdout);
        writerDone_.set_value();
      },
      &writer_);
}

Error Run::openEndpoint() {
  // Listen before the first encoder starts: an encoder whose progress target refuses the
  // connection exits at once with an error. Loopback only: the encoders post to localhost.
  if (Error e = server_.listen(cfg_.ProgressPort)) return e;
  // The port listened on: the configured one, or the free one found for port 0, which the
  // encoders must be told.
  settings_.progressURL = "http://localhost:" + std::to_string(server_.port()) + "/progress";

  // One channel per place, each starting its encoder and judging its end on the loop; a reload
  // changes them.
  channels_.emplace(server_.loop(), channelParts(), starting_);
  return Error();
}

Channels::Parts Run::channelParts() {
  Channels::Parts parts{.run = settings_, .userSetFFREPORT = std::getenv("FFREPORT") != nullptr};
  // Main's wait counts the channels down as they are over, on the loop.
  parts.over = [this](const std::string& failed) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_.empty()) failure_ = failed;
    if (--running_ == 0) changed_.notify_one();
  };
  parts.added = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
  };
  // The table, when the run watches the streams, and the screen hear of each start and end.
  Channel::Hooks& hooks = parts.hooks;
  hooks.encoderStarted = [this](size_t place) {
    if (watch_) watch_->encoderStarted(place);
  };
  hooks.encoderEnded = [this](size_t place) {
    if (watch_) watch_->encoderEnded(place);
  };
  hooks.lastAdvance = [this](size_t place) -> std::optional<Channel::Clock::time_point> {
    if (!watch_ || place >= watch_->table().streams().size()) return std::nullopt;
    const StreamState& s = watch_->table().streams()[place];
    if (!s.advanced) return std::nullopt;
    return s.lastAdvance;
  };
  hooks.restartPlanned = [this](size_t place, uint64_t restarts, const std::string& reason,
                                Channel::Clock::time_point at) {
    if (watch_) watch_->restartPlanned(place, reason, at);
    printer_.waiting(place, restarts, reason);
  };
  parts.reshape = [this](const ReloadPlan& plan) {
    const std::vector<std::string>& keys = plan.next.cfg.StreamKeys;
    if (watch_) watch_->reshape(keys, plan.from, plan.next.numbers);
    printer_.reshape(keys, plan.from);
  };
  return parts;
}

Error Run::watchStreams() {
  // Stall detection and metrics, on the endpoint's loop, only when config.yaml asks for them, and
  // the streams' table whenever they start again alone (their waits grow unless they moved on)
  // or a reload may change them (the table takes the new list).
  if (cfg_.StallSeconds == 0 && !cfg_.Metrics && !cfg_.RestartStreams && !cfg_.Reload)
    return Error();
  auto fail = [](const std::string& why) { fatal("Failed to start metrics server: " + why); };
  auto stalled = [](const std::string& label, const std::string& why) {
    fatal("FFmpeg stalled for stream key " + label + ": " + why);
  };
  StreamWatch::Settings settings{cfg_.StreamKeys,          cfg_.StallSeconds, cfg_.Metrics,
                                 MULTISTREAM_VERSION_TEXT, stalled,           fail};
  if (cfg_.RestartStreams) {
    // A stalled stream is ended and started again alone.
    settings.onStalledPlace = [this](size_t place, const std::string& why) {
      channels_->at(place).stalled(why);
    };
    settings.restartStreams = true;
  }
  if (cfg_.RestartStreams || cfg_.Reload) {
    // After Ctrl-C nothing starts again, nor does a reload start or change a stream.
    settings.onShutdown = [this] {
      channels_->noMoreStarts();
      if (reloader_) reloader_->stop();
    };
  }
  settings.reload = cfg_.Reload;
  watch_.emplace(server_.loop(), std::move(settings));
  if (Error e = watch_->listen()) return e;
  watch_->start();
  server_.watchWith(watch_->reportEvents());
  return Error();
}

void Run::startStreams() {
  // In list order, on the loop, where each channel lives from now on.
  boost::asio::post(server_.loop(), [this] { channels_->startAll(); });
}

void Run::watchConfig() {
  boost::asio::io_context& loop = server_.loop();
  if (!cfg_.Reload) {
    // Without the setting a hang-up that no terminal sent (systemctl reload) changes nothing, and
    // says so: ending the run would stop the service for good, as systemd takes SIGHUP for a
    // clean end and does not restart it.
    boost::asio::post(loop, [&loop] {
      auto refused = [] {
        logLine(
            "Not reloaded: config.yaml is read again only with reload: true, which takes effect at "
            "the next start");
      };
      if (Error e = watchHangup(loop, refused))
        fatal("Failed to watch config.yaml: " + e.message());
    });
    return;
  }
  Reloader::Hooks hooks;
  hooks.apply = [this](const ReloadPlan& plan) { channels_->apply(plan); };
  hooks.log = [](const std::string& line) { logLine(line); };
  hooks.counted = [this](bool taken) { watch_->reloaded(taken); };
  reloader_.emplace("config.yaml", starting_, settings_.progressURL, std::move(hooks));
  // Each reload on the loop, after the first starts.
  boost::asio::post(loop, [this, &loop] {
    auto reload = [this](bool asked) { return [this, asked] { reloader_->reload(asked); }; };
    if (Error e = ::watchConfig(loop, "config.yaml", kConfigQuiet, reload(false), &configWatch_))
      fatal("Failed to watch config.yaml: " + e.message());
    if (Error e = watchHangup(loop, reload(true)))
      fatal("Failed to watch config.yaml: " + e.message());
  });
}

Error Run::serve() {
  // From now on the first interrupt shuts the endpoint down gracefully instead of ending the
  // process: the encoders, which never see it, end by themselves and their reports are read to
  // their end.
  if (Error e = watchInterrupt([this] {
        if (Error e = server_.shutdown().get()) fatal("Failed to shutdown server: " + e.message());
      }))
    return e;
  // For the rest of the run, as loopKept_ holds work on the loop.
  return startDetached([this] {
    if (Error e = server_.serve()) fatal("Failed to start server: " + e.message());
  });
}

std::string Run::waitForStreams() {
  // A condition variable rather than a future: under ThreadSanitizer an interrupt that lands on
  // this thread is handled only in a wait the sanitizer knows, and a future's is a bare futex.
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return running_ == 0; });
  return failure_;
}

void Run::end() {
  // The end gives the reports and the screen one second at most: a pipe nobody reads, a
  // terminal paused with Ctrl-S, or a connection that does not end would hold them, and the run's
  // end waits for no one. First the reports still coming in: an encoder exits right after its
  // last block, without waiting for our answer, so that block may not have been read yet. Then
  // the frame being drawn: a frame cut in half would stay on screen.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  server_.readLastReports(deadline).wait_until(deadline);
  frames_.close();
  if (writerStarted_) {
    writerEnded_.wait_until(deadline);
    writer_.detach();
  }

  // Other threads may still be blocked; end without running destructors they could race.
  std::fflush(stdout);
  std::_Exit(0);
}
