// One configured place's stream on the endpoint's loop: its encoder started, its end judged and,
// when the run restarts streams, started again alone after a wait that grows with each failure,
// until it is stopped. Every member runs on the loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backoff.h"
#include "error.h"
#include "stream.h"
#include "subprocess.h"

class Channel {
 public:
  // Runs once on the loop when the channel is over: "" when its last encoder ended with success
  // or a stop() ended it, else the line of the failed end that nothing will start again (a
  // channel that waited to start again when noMoreStarts() came).
  using Over = std::function<void(const std::string& failure)>;
  using Clock = std::chrono::steady_clock;

  // What the rest of the run hears of a channel's stream, each on the loop with its 0-based place
  // in the list; any may be empty. The program's feed the streams' table and the screen.
  struct Hooks {
    std::function<void(size_t place)> encoderStarted;
    std::function<void(size_t place)> encoderEnded;
    // When the stream last moved its out_time on since its encoder started; none if it has not,
    // or if nothing watches the streams.
    std::function<std::optional<Clock::time_point>(size_t place)> lastAdvance;
    // Its ended encoder starts again at `at`, the `restarts`th time; it ended for `reason`.
    std::function<void(size_t place, uint64_t restarts, const std::string& reason,
                       Clock::time_point at)>
        restartPlanned;
  };

  // A channel for streamKey at the 0-based `place` of the configured list, started with `args`
  // (buildCmdArgs) and `env` (encoderEnv). `run` and `hooks` outlive it, and so must the channel
  // every wait it started: destroy it only once it is over.
  Channel(boost::asio::io_context& loop, const RunSettings& run, const Hooks& hooks,
          std::string streamKey, size_t place, std::vector<std::string> args,
          std::vector<std::string> env, Over over);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Starts the encoder. Without restarts a start that fails, and an end that is not success,
  // is the fatal report as ever; with them, each end is followed by a wait and a new start, and
  // so is a start that fails after the first has worked.
  void start();
  // The stall rule found it stalled for `why`: with restarts, its encoder is ended, waited for,
  // and started again after the wait; once is enough, later calls until that end do nothing.
  void stalled(const std::string& why);
  // Ends it for good, as a user's stop: the running encoder is ended and waited for, a wait is cut
  // short; nothing is started again, and `over` then runs with "".
  void stop();
  // Goes on with another argument list: the running encoder is ended and the new one started at
  // once when it has (a waiting channel starts at once with it); no wait, no restart counted.
  // With `env`, the new encoder gets that environment (encoderEnv) instead.
  void restartWith(std::vector<std::string> args,
                   std::optional<std::vector<std::string>> env = std::nullopt);
  // After the interrupt: nothing is started again. A running encoder goes on to its own end,
  // judged as without restarts; a waiting channel is over with its last end.
  void noMoreStarts();

  // A reload moved it to `place` of the new list; none for a channel being removed, whose end
  // then reaches no place of the screen or the table.
  void moveTo(std::optional<size_t> place) { place_ = place; }

  // For a channel a reload adds: the run's own start has found an ffmpeg, so a first start that
  // fails here waits and tries again as any later one does, rather than end every other stream.
  void addedToTheRun() { startedOnce_ = true; }

  bool running() const { return state_ == State::kRunning; }

 private:
  enum class State { kIdle, kRunning, kWaiting, kOver };

  void launch();
  // Kills the running encoder, once; its end then comes to ended() as any other.
  void endEncoder();
  // The encoder's end (or a start that failed): `line` as the fatal report would give it,
  // `reason` the text after the label.
  void ended(bool failed, std::string line, std::string reason);
  void finish(const std::string& failure);

  boost::asio::io_context& loop_;
  const RunSettings& run_;
  const Hooks& hooks_;
  std::string key_, label_;
  std::optional<size_t> place_;
  std::vector<std::string> args_, env_;
  Over over_;

  State state_ = State::kIdle;
  std::shared_ptr<ChildStop> child_;  // of the running encoder
  Clock::time_point started_;
  std::string killedFor_;  // the stall reason of a running encoder being ended; "" for none
  bool killing_ = false;   // its end was asked for and has not come yet
  bool stopping_ = false, noMoreStarts_ = false;
  bool startedOnce_ = false;
  std::vector<std::string> nextArgs_;  // of a restartWith() whose end has not come yet
  bool argsChanged_ = false;
  std::string lastFailure_;  // the line of the last end, while waiting; "" after a success
  uint64_t restarts_ = 0;
  Backoff backoff_;
  boost::asio::steady_timer timer_;
};
