// The progress endpoint: the loopback HTTP server to which every encoder posts its running
// report, its graceful shutdown, and the threads that run it and watch for the interrupt.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "multistream.h"
#include "socket.h"

class Connection;

// The HTTP server on loopback: listen() in the start-up sequence, serve() on the server thread,
// shutdown() from the interrupt watcher. Every request for the path "/progress" goes to
// handleProgress; a request head that cannot be read is answered 431 or 400 and closed.
class ProgressServer {
 public:
  // The most a connection holds besides the body pieces being handed over: a report's lines
  // are short, so a request head, chunk line or trailer section past this ends that connection.
  static constexpr size_t kMaxConnectionBuffer = 1 << 20;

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
  // stalled halfway through one), then waits with no
  // deadline until every request being handled has ended. Returns "" or the reason it failed.
  std::string shutdown();

 private:
  friend class Connection;
  void awaitConnection(boost::asio::ip::tcp::acceptor& acceptor);
  std::string acceptAll(boost::asio::ip::tcp::acceptor& acceptor, bool* pause);
  void startConnection(NativeSocket fd, boost::asio::ip::tcp protocol);
  // On the loop: stops listening and closes the connections that are not handling a request.
  void beginShutdown();
  // Called as each connection ends.
  void connectionEnded(uint64_t id);

  Chan<streamData>* out_;
  int port_ = 0;
  std::string serveErr_;  // why the accept loop could not go on; only its thread touches it
  uint64_t nextId_ = 0;   // only the loop touches it
  // The open connections, each owned by the operation it waits on; only the loop touches it.
  std::map<uint64_t, Connection*> conns_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::atomic<bool> shuttingDown_{false};
  bool listenersClosed_ = false;  // under mu_, and so are the two below
  std::string closeErr_;          // from closing the listening sockets
  size_t open_ = 0;               // connections not yet ended

  // Runs the accept loop and every connection, on the thread of serve(). After the state above:
  // connections still waiting when it is destroyed end into that state.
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
