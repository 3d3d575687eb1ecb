// The progress endpoint: the loopback HTTP server to which every encoder posts its running
// report, its graceful shutdown, and the threads that run it and watch for the interrupt.
#pragma once

// Asio's awaitable.hpp uses std::exchange without including <utility> (Boost 1.74).
#include <utility>
//
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "chan.h"
#include "multistream.h"
#include "socket.h"

// The HTTP server on loopback: listen() in the start-up sequence, serve() on the server thread,
// shutdown() from the interrupt watcher, readLastReports() at the normal end. Every request for
// the path "/progress" goes to handleProgress; a request head that cannot be read is answered
// 431 or 400 and closed.
class ProgressServer {
 public:
  // The most a connection holds besides the body piece being read: a report's lines are short,
  // so a request head, chunk line or trailer section past this ends that connection.
  static constexpr size_t kMaxConnectionBuffer = 1 << 20;
  // Connections taken from a listener at a time before the loop serves the others again, so a
  // flood of connects cannot hold back the reports already coming in, nor a shutdown.
  static constexpr int kAcceptBatch = 16;

  explicit ProgressServer(Chan<streamData>* out) : out_(out) {}
  ProgressServer(const ProgressServer&) = delete;
  ProgressServer& operator=(const ProgressServer&) = delete;

  // Listens on 127.0.0.1 and, where the machine has it, ::1 at `port` (0: a free port). Returns
  // "" on success, else the reason (out of range, taken, ...).
  std::string listen(int64_t port);
  // The port listened on, after a successful listen().
  int port() const { return port_; }
  // Accepts and serves every connection, asynchronously on this one thread, until shutdown() and
  // the end of every connection. Returns "" when it ended because of shutdown(), else the reason
  // it could not go on.
  std::string serve();
  // Stops listening at once, closes connections that have no complete request head (idle, or
  // stalled halfway through one), then waits with no deadline until every request being handled
  // has ended. Returns "" or the reason it failed.
  std::string shutdown();
  // For the normal end, once every encoder has ended: takes the connections still waiting to be
  // accepted, then waits until every connection has ended (its report read to its end and each
  // record taken), or until `deadline`, whichever comes first. An encoder does not wait for our
  // answer: its last records may still be unread when it exits.
  void readLastReports(std::chrono::steady_clock::time_point deadline);

 private:
  struct Connection;
  // Serves one connection, request after request, until it ends.
  boost::asio::awaitable<void> serveConnection(std::unique_ptr<Connection> conn);
  // Takes waiting connections from `acceptor` whenever it has some.
  boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor);
  // Why acceptWaiting() stopped taking connections.
  enum class AcceptStop {
    kNoneWaiting,     // every waiting connection was taken
    kBatchFull,       // it took `max`; more may be waiting
    kOutOfResources,  // no descriptor or memory for the next one: try again shortly
    kFailed           // accepting cannot go on, for the reason in `err`
  };
  struct AcceptOutcome {
    AcceptStop stop;
    std::string err;
  };
  // Takes up to `max` waiting connections (all when max is 0) and starts serving each.
  AcceptOutcome acceptWaiting(boost::asio::ip::tcp::acceptor& acceptor, int max);
  void startConnection(OwnedSocket fd, boost::asio::ip::tcp protocol);
  // On the loop: stops listening and closes the connections that are not handling a request.
  void beginShutdown();

  Chan<streamData>* out_;
  int port_ = 0;
  std::string serveErr_;  // why the accept loop could not go on; only its thread touches it
  // The open connections, each owned by the coroutine serving it, so that the shutdown can close
  // the idle ones; only the loop touches it.
  std::unordered_set<Connection*> connections_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::atomic<bool> shuttingDown_{false};
  bool listenersClosed_ = false;  // under mu_, and so are the three below
  bool backlogAccepted_ = false;  // readLastReports() has taken every connection waiting
  std::string closeErr_;          // from closing the listening sockets
  // The size of connections_, kept under mu_ as well for the threads that wait for it to be 0.
  size_t openCount_ = 0;

  // Runs the accept loop and every connection, on the thread of serve(). Declared after the state
  // above so that it is destroyed before it: the connections it still holds end while the members
  // they touch (connections_, mu_, openCount_) still exist.
  boost::asio::io_context ioc_{1};
  // A list: Asio's acceptors must not be moved once made (a moved one crashes when destroyed).
  std::list<boost::asio::ip::tcp::acceptor> acceptors_;
};

// Starts the server thread: serve() until the shutdown; any other end is the fatal report
// "Failed to start server: %v".
void startServerTask(ProgressServer* server);

// Starts the interrupt watcher: from now on an interrupt no longer ends the process; the first
// one shuts `server` down gracefully ("Failed to shutdown server: %v" if that fails), later ones
// are dropped. A watcher that cannot start is the fatal report "Failed to start server: %v".
void startInterruptWatcher(ProgressServer* server);
