// The life of one place's stream: start, end judged, wait, start again, stop.
#include "channel.h"

#include <boost/asio/post.hpp>

#include "multistream.h"

Channel::Channel(boost::asio::io_context& loop, const RunSettings& run, const Hooks& hooks,
                 std::string streamKey, size_t place, std::vector<std::string> args,
                 std::vector<std::string> env, Over over)
    : loop_(loop),
      run_(run),
      hooks_(hooks),
      key_(std::move(streamKey)),
      label_(keyLabel(key_)),
      place_(place),
      args_(std::move(args)),
      env_(std::move(env)),
      over_(std::move(over)),
      timer_(loop) {}

void Channel::start() {
  if (state_ == State::kIdle) launch();
}

void Channel::launch() {
  Child child;
  started_ = Clock::now();
  state_ = State::kRunning;
  killing_ = false;
  killedFor_.clear();
  if (Error e = startChild("ffmpeg", args_, env_, &child)) {
    std::string line = "Failed to start ffmpeg for stream key " + label_ + ": " + e.message();
    // The first start's failure (no ffmpeg found, say) is the run's: it could never work.
    if (!run_.restartStreams || noMoreStarts_ || !startedOnce_) fatal(line);
    // A start that fails later in the run (a process limit, a transient system error) waits and
    // tries again as any other end: the run's own start has found an ffmpeg. Posted, as an end
    // from the wait is, so that the caller's own steps come first.
    boost::asio::post(loop_, [this, line, why = e.message()] { ended(true, line, why); });
    return;
  }
  startedOnce_ = true;
  if (place_ && hooks_.encoderStarted) hooks_.encoderStarted(*place_);
  Error waiting = waitChildOn(
      loop_, std::move(child),
      [this](const Error& status) {
        if (status) {
          ended(true, "FFmpeg error for stream key " + label_ + ": " + status.message(),
                status.message());
        } else {
          ended(false, "FFmpeg ended for stream key " + label_ + ": exit status 0",
                "exit status 0");
        }
      },
      &child_);
  // The encoder runs but its end cannot be seen: starting another would publish the key twice.
  if (waiting) fatal("Failed to start ffmpeg for stream key " + label_ + ": " + waiting.message());
}

void Channel::ended(bool failed, std::string line, std::string reason) {
  child_.reset();
  if (place_ && hooks_.encoderEnded) hooks_.encoderEnded(*place_);
  if (!killedFor_.empty()) {
    // Ended by us for its stall: that, not the kill's signal, is why.
    failed = true;
    reason = killedFor_;
    line = "FFmpeg stalled for stream key " + label_ + ": " + killedFor_;
  }
  killing_ = false;
  killedFor_.clear();
  if (stopping_) return finish("");
  if (argsChanged_ && !noMoreStarts_) {
    argsChanged_ = false;
    args_ = std::move(nextArgs_);
    return launch();
  }
  if (!run_.restartStreams || noMoreStarts_) {
    if (failed) fatal(line);
    return finish("");
  }

  // The wait grows unless the encoder had moved on for a while, as the reports showed.
  Clock::time_point lastAdvance = started_;
  if (place_ && hooks_.lastAdvance) {
    if (std::optional<Clock::time_point> advanced = hooks_.lastAdvance(*place_))
      lastAdvance = *advanced;
  }
  std::chrono::seconds wait = backoff_.afterEnd(started_, lastAdvance);
  Clock::time_point at = Clock::now() + wait;
  logLine(line + "; starting it again in " + std::to_string(wait.count()) + " s");
  lastFailure_ = failed ? line : "";
  state_ = State::kWaiting;
  ++restarts_;
  if (place_ && hooks_.restartPlanned) hooks_.restartPlanned(*place_, restarts_, reason, at);
  timer_.expires_at(at);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || state_ != State::kWaiting) return;
    launch();
  });
}

void Channel::stalled(const std::string& why) {
  if (state_ != State::kRunning || killing_ || !child_ || !run_.restartStreams) return;
  killedFor_ = why;
  endEncoder();
}

void Channel::endEncoder() {
  if (killing_ || !child_) return;
  killing_ = true;
  // An encoder we cannot end may still publish: starting another would publish its key twice.
  if (Error e = killChild(*child_)) {
    fatal((killedFor_.empty() ? "FFmpeg error for stream key " + label_
                              : "FFmpeg stalled for stream key " + label_ + ": " + killedFor_) +
          "; ending it failed: " + e.message());
  }
}

void Channel::stop() {
  stopping_ = true;
  switch (state_) {
    case State::kRunning:
      return endEncoder();
    case State::kIdle:
    case State::kWaiting:
      timer_.cancel();
      return finish("");
    case State::kOver:
      return;
  }
}

void Channel::restartWith(std::vector<std::string> args,
                          std::optional<std::vector<std::string>> env) {
  if (env) env_ = std::move(*env);
  switch (state_) {
    case State::kRunning:
      nextArgs_ = std::move(args);
      argsChanged_ = true;
      return endEncoder();
    case State::kWaiting:
      timer_.cancel();
      [[fallthrough]];
    case State::kIdle:
      args_ = std::move(args);
      return launch();
    case State::kOver:
      return;
  }
}

void Channel::noMoreStarts() {
  noMoreStarts_ = true;
  if (state_ != State::kWaiting) return;
  timer_.cancel();
  finish(lastFailure_);
}

void Channel::finish(const std::string& failure) {
  if (state_ == State::kOver) return;
  state_ = State::kOver;
  if (over_) over_(failure);
}
