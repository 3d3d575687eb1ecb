// The run's steps, which main takes in order: the screen, the endpoint, the watch over the
// streams, the streams, the watch over config.yaml, the loop's thread, the wait, the end.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "channels.h"
#include "config.h"
#include "config_watch.h"
#include "display.h"
#include "error.h"
#include "frame_queue.h"
#include "progress_server.h"
#include "reload.h"
#include "stream.h"
#include "stream_watch.h"

// The parts of one run and the steps that start them. Every step runs on main's thread, once, in
// the order of the declarations below; from serve() on, the parts live on the endpoint's loop.
class Run {
 public:
  // A run of `cfg`, nothing started yet; the screen in colour when `color`. It must live to the
  // end of the process (main never returns), since every thread of the run uses it to the end.
  Run(Config cfg, bool color);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Starts the screen's writer; a thread that cannot start leaves the printer to write each frame
  // itself.
  void showScreen();
  // Listens for the encoders' reports, and makes one channel per key with the endpoint's address.
  // On failure returns the reason.
  Error openEndpoint();
  // Stall detection, the metrics listener and the streams' table, when config.yaml asks for any
  // of them. On failure returns why the metrics listener could not open.
  Error watchStreams();
  // Has every channel start its encoder, in list order, once the loop runs.
  void startStreams();
  // With reload: true, config.yaml read again when saved and on a SIGHUP that no terminal sent;
  // without it, such a SIGHUP said to change nothing. Once the loop runs, after the first starts.
  void watchConfig();
  // Takes the interrupt over and runs the loop on a thread of its own. On failure returns the
  // reason either could not start.
  Error serve();
  // Waits until every channel is over; returns the first failed end that nothing started again
  // ("" for none).
  std::string waitForStreams();
  // The last reports and the frame being drawn, a second at most, then the process ends with 0.
  [[noreturn]] void end();

 private:
  // What the channels are given: how they are counted, and what they tell the table and screen.
  Channels::Parts channelParts();

  Config cfg_;
  RunSettings settings_;
  const RunningList starting_;

  FrameQueue frames_;
  std::thread writer_;          // the screen's, unless it could not start
  bool writerStarted_ = false;  // set before the loop runs, read by the printer's frames there
  std::promise<void> writerDone_;
  std::future<void> writerEnded_ = writerDone_.get_future();
  Printer printer_;

  ProgressServer server_;
  // The loop runs to the end of the process: the encoders' ends and the end of the run come on it
  // after a shutdown too, when it may have no connection left to serve.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> loopKept_;

  // The channels not over yet, and the first failure of one that is.
  std::mutex mu_;
  std::condition_variable changed_;
  size_t running_;
  std::string failure_;

  std::optional<Channels> channels_;
  std::optional<StreamWatch> watch_;
  std::optional<Reloader> reloader_;
  ConfigWatchOwner configWatch_;  // on the loop, for the rest of the run
};
