// The progress endpoint: the loopback HTTP server to which every encoder posts its running
// report, on the one loop of the program, its graceful shutdown and the end of a run.
#pragma once

// Asio's awaitable.hpp uses std::exchange without including <utility> (Boost 1.74).
#include <utility>
//
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "listener.h"
#include "multistream.h"
#include "report_events.h"

// The HTTP server on loopback, and the loop it runs on: listen() in the start-up sequence,
// serve() on the server thread, shutdown() from the interrupt watcher, readLastReports() at the
// normal end. Every request for the path "/progress" goes to handleProgress; a request head that
// cannot be read is answered 431 or 400 and closed. The run's end is the loop's own phase
// (serving, shutting down, taking the last reports, done), which moves only on the loop.
class ProgressServer {
 public:
  // The most a connection holds besides the body piece being read: a report's lines are short,
  // so a request head, chunk line or trailer section past this ends that connection.
  static constexpr size_t kMaxConnectionBuffer = 1 << 20;

  // What every record of a report goes to, on the loop, before the report is read on: the
  // printer in the program.
  using PrintRecord = std::function<void(const streamData&)>;

  explicit ProgressServer(PrintRecord printRecord) : printRecord_(std::move(printRecord)) {}
  ~ProgressServer();
  ProgressServer(const ProgressServer&) = delete;
  ProgressServer& operator=(const ProgressServer&) = delete;

  // Listens on 127.0.0.1 and, where the machine has it, ::1 at `port` (0: a free port). On failure
  // returns the reason (out of range, taken, ...).
  Error listen(int64_t port);
  // The port listened on, after a successful listen().
  int port() const { return port_; }
  // The one loop: every connection, the printer and the encoders' waits run on it.
  boost::asio::io_context& loop() { return ioc_; }
  // Tells `events` of every report and its blocks, and of the shutdown; before serve().
  void watchWith(ReportEvents events) { events_ = std::move(events); }
  // Runs the loop on this thread: accepts and serves every connection until the loop has no work
  // left, which it never has while someone holds work on loop(), as the program's main does to
  // the end of the process (a test that holds none sees it end after shutdown(), or at the end of
  // readLastReports(), once every connection has ended). Returns success when it ended so, else
  // the reason it could not go on.
  Error serve();
  // shutdown() and readLastReports() are asked for while the loop runs or is yet to run (main
  // holds work on it for the whole run): a loop that has ended answers neither.
  //
  // Posts the shutdown to the loop: listening stops at once, connections that have no complete
  // request head (idle, or stalled halfway through one) are closed, the requests being handled go
  // on to their end. The result, success or the reason closing failed, comes once every connection
  // has ended, with no deadline.
  std::future<Error> shutdown();
  // Posts the normal end to the loop, once every encoder has ended: the connections still waiting
  // to be accepted are taken, nothing more is accepted, and the result comes once every connection
  // has ended (its report read to its end and each record shown) or at `deadline`, whichever
  // comes first; from then on no record is shown. An encoder does not wait for our answer: its
  // last records may still be unread when it exits.
  std::future<void> readLastReports(std::chrono::steady_clock::time_point deadline);

 private:
  // The run's end, in order; moves only on the loop, and only forward.
  enum class Phase {
    kServing,            // accepting and reading reports
    kShuttingDown,       // after shutdown(): nothing accepted, the requests being handled end
    kTakingLastReports,  // after readLastReports(): the waiting connections taken, then read
    kDone                // every connection ended, or the deadline passed: no record is shown
  };
  struct Connection;
  // Serves one connection, request after request, until it ends.
  boost::asio::awaitable<void> serveConnection(std::unique_ptr<Connection> conn);
  // Accepts connections on `l`, one at a time, until the shutdown closes it or the end has taken
  // what waits on it.
  boost::asio::awaitable<void> acceptLoop(Listener& l);
  // Serves the newly accepted `sock` in a coroutine of its own; drops it if that cannot start.
  void startConnection(boost::asio::ip::tcp::socket sock);
  // On the loop, the two requests and what follows them.
  void beginShutdown(std::promise<Error> done);
  void beginLastReports(std::chrono::steady_clock::time_point deadline, std::promise<void> done);
  // Answers what waits for the connections to end, once none is left (and, for the end, no accept
  // loop that could still bring one); else does nothing, and is called again as each ends.
  void answerIfIdle();
  void finishLastReports();

  PrintRecord printRecord_;
  ReportEvents events_;  // none set: no one watches
  int port_ = 0;
  Error serveErr_;  // why the loop could not go on

  // The loop's own state: only code running on the loop touches what follows.
  Phase phase_ = Phase::kServing;
  // The open connections, each owned by the coroutine serving it, so that the shutdown can close
  // the idle ones.
  std::unordered_set<Connection*> connections_;
  int acceptLoops_ = 0;  // running, each able to bring a connection more
  Error closeErr_;       // from closing the listening sockets
  std::vector<std::promise<Error>> shutdownWaiting_;
  std::vector<std::promise<void>> lastReportsWaiting_;

  // Runs the accept loops and every connection, on the thread of serve(). Declared after the
  // state above so that it is destroyed before it: the connections it still holds end while the
  // members they touch (connections_) still exist.
  boost::asio::io_context ioc_{1};
  boost::asio::steady_timer deadline_{ioc_};  // of readLastReports()
  Listeners listeners_;
};
