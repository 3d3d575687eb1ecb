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
#include <boost/asio/steady_timer.hpp>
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

class Monitor;

// What an accept that failed with a given error means for the accept loop.
enum class AcceptFailure {
  kThatConnection,  // the connection failed before it was taken: take the next one at once
  kOutOfResources,  // no descriptor or memory for it now: wait a little, then try again
  kFatal            // accepting cannot go on
};
// Sorts an accept's error `ec`, Windows' codes as POSIX's; never fails.
AcceptFailure acceptFailure(const boost::system::error_code& ec);
// What an accept loop does after the failed accept `ec`: true to go on, at once or, out of
// descriptors or memory, after a pause of 10 ms on `pause`; false when accepting cannot go on.
boost::asio::awaitable<bool> acceptAgain(const boost::system::error_code& ec,
                                         boost::asio::steady_timer& pause);

// "127.0.0.1:PORT", "[::1]:PORT": an endpoint as messages show it.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

// Opens a listening socket on `ep` into *acceptor, which no process we start inherits. Returns ""
// or the reason ("listen tcp ADDRESS: ..."); *inUse tells that the port is taken, *missing that
// the machine lacks that address.
std::string openListener(const boost::asio::ip::tcp::endpoint& ep,
                         boost::asio::ip::tcp::acceptor* acceptor, bool* inUse, bool* missing);

// The HTTP server on loopback: listen() in the start-up sequence, serve() on the server thread,
// shutdown() from the interrupt watcher, readLastReports() at the normal end. Every request for
// the path "/progress" goes to handleProgress; a request head that cannot be read is answered
// 431 or 400 and closed.
class ProgressServer {
 public:
  // The most a connection holds besides the body piece being read: a report's lines are short,
  // so a request head, chunk line or trailer section past this ends that connection.
  static constexpr size_t kMaxConnectionBuffer = 1 << 20;

  explicit ProgressServer(Chan<streamData>* out) : out_(out) {}
  ProgressServer(const ProgressServer&) = delete;
  ProgressServer& operator=(const ProgressServer&) = delete;

  // Listens on 127.0.0.1 and, where the machine has it, ::1 at `port` (0: a free port). Returns
  // "" on success, else the reason (out of range, taken, ...).
  std::string listen(int64_t port);
  // The port listened on, after a successful listen().
  int port() const { return port_; }
  // The loop that serve() runs, for what else runs on it.
  boost::asio::io_context& loop() { return ioc_; }
  // Hands every report's blocks to `monitor` too, and tells it of the shutdown; before serve().
  void watchWith(Monitor* monitor) { monitor_ = monitor; }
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
  // One listening socket and what its accept loop waits on.
  struct Listener {
    explicit Listener(boost::asio::io_context& ioc) : acceptor(ioc), pause(ioc) {}
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer pause;  // while out of descriptors or memory
    bool drain = false;               // readLastReports() wants what waits taken
  };
  // Accepts connections on `l`, one at a time, until the shutdown closes it.
  boost::asio::awaitable<void> acceptLoop(Listener& l);
  // Takes every connection waiting on `l` now, without waiting for more; for readLastReports().
  void takeWaiting(Listener& l);
  // Serves the newly accepted `sock` in a coroutine of its own; drops it if that cannot start.
  void startConnection(boost::asio::ip::tcp::socket sock);
  // On the loop: stops listening and closes the connections that are not handling a request.
  void beginShutdown();

  Chan<streamData>* out_;
  Monitor* monitor_ = nullptr;
  int port_ = 0;
  std::string serveErr_;  // why the accept loop could not go on; only its thread touches it
  // Listeners whose accept loop has yet to take what waits for readLastReports(); loop only.
  int drainsLeft_ = 0;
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
  std::list<Listener> listeners_;
};

// Starts the server thread: serve() until the shutdown; any other end is the fatal report
// "Failed to start server: %v".
void startServerTask(ProgressServer* server);

// Starts the interrupt watcher: from now on an interrupt no longer ends the process; the first
// one shuts `server` down gracefully ("Failed to shutdown server: %v" if that fails), later ones
// are dropped. A watcher that cannot start is the fatal report "Failed to start server: %v".
void startInterruptWatcher(ProgressServer* server);
