// The progress endpoint: the local HTTP server to which every encoder posts its running report,
// read line by line and handed to the display one block at a time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "multistream.h"

// The first value named `name` in a raw URL query, decoded as a form query ("&" between pairs,
// "+" a space, "%XX" a byte; a pair with ";" or a bad escape is skipped), or "" when none.
std::string queryValue(std::string_view rawQuery, std::string_view name);

// Splits a byte stream, fed in pieces of any size, into lines: LF ends a line, one CR right
// before it is dropped, and a last line without LF counts at finish(). A line longer than
// kMaxLine bytes with its line end stops the reading for good.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 65536;

  // Adds the next piece of the stream.
  void feed(std::string_view piece);
  // Moves the next complete line into *line and returns true; false when more input is needed
  // or the reading has stopped.
  bool next(std::string* line);
  // At the end of the stream: moves the last line (without LF) into *line and returns true;
  // false when there is none or the reading has stopped.
  bool finish(std::string* line);
  // True once a line was too long; nothing more comes out.
  bool stopped() const { return stopped_; }

 private:
  std::string buf_;
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // bytes after start_ already known to hold no LF
  bool stopped_ = false;
};

// Gives the next piece of a request body: true with the piece (valid until the next call),
// false at the end of the body or on a read error.
using BodySource = std::function<bool(std::string_view* piece)>;

// Handles one report: reads `body` line by line into a record for the query's "stream_key" and
// sends a copy into `out` at each line beginning with "progress=continue" or "progress=end",
// waiting until it is taken. Returns at the end of the body, a read error, an over-long line,
// or a closed queue; never reports anything.
void handleProgress(std::string_view rawQuery, const BodySource& body, Chan<streamData>& out);

// The HTTP server on loopback: listen() in the start-up sequence, serve() on the server thread,
// shutdown() from the interrupt watcher. Every request on "/progress" goes to handleProgress.
class ProgressServer {
 public:
  explicit ProgressServer(Chan<streamData>* out) : out_(out) {}
  ProgressServer(const ProgressServer&) = delete;
  ProgressServer& operator=(const ProgressServer&) = delete;

  // Listens on 127.0.0.1 and, where the machine has it, ::1 at `port` (0: a free port). Returns
  // "" on success, else the reason (out of range, taken, ...).
  std::string listen(int64_t port);
  // The port listened on, after a successful listen().
  int port() const { return port_; }
  // Accepts connections, each served on a thread of its own, until shutdown(). Returns "" when
  // it ended because of shutdown(), else the reason it could not go on.
  std::string serve();
  // Stops listening at once, closes connections that have no request, then waits with no
  // deadline until every request being handled has ended. Returns "" or the reason it failed.
  std::string shutdown();

 private:
  struct Conn {
    int fd = -1;
    bool active = false;  // a request has begun on it
  };
  void awaitConnection(boost::asio::ip::tcp::acceptor& acceptor);
  std::string acceptAll(boost::asio::ip::tcp::acceptor& acceptor);
  void startConnection(int fd, boost::asio::ip::tcp protocol);
  void runConnection(uint64_t id, int fd, boost::asio::ip::tcp protocol);
  void serveConnection(uint64_t id, boost::asio::ip::tcp::socket& sock);
  // Marks connection `id` as handling a request; false when the server is shutting down.
  bool beginRequest(uint64_t id);
  // Marks connection `id` idle again; false when the server is shutting down.
  bool endRequest(uint64_t id);
  bool shuttingDown();
  void closeListeners();

  Chan<streamData>* out_;
  boost::asio::io_context ioc_;  // runs only the accept loop, on the thread of serve()
  // Never run: the connections read synchronously, and kept apart from ioc_ so that their
  // traffic does not wake the accept loop.
  boost::asio::io_context connIoc_;
  // A list: Asio's acceptors must not be moved once made (a moved one crashes when destroyed).
  std::list<boost::asio::ip::tcp::acceptor> acceptors_;
  int port_ = 0;
  std::string serveErr_;  // why the accept loop could not go on; only its thread touches it

  std::mutex mu_;
  std::condition_variable changed_;
  bool shuttingDown_ = false;
  bool listenersClosed_ = false;
  std::string closeErr_;  // from closing the listening sockets
  uint64_t nextId_ = 0;
  std::map<uint64_t, Conn> conns_;
};

// Starts the server thread: serve() until the shutdown; any other end is the fatal report
// "Failed to start server: %v".
void startServerTask(ProgressServer* server);

// Starts the interrupt watcher: from now on an interrupt no longer ends the process; the first
// one shuts `server` down gracefully ("Failed to shutdown server: %v" if that fails), later ones
// are dropped. A watcher that cannot start is the fatal report "Failed to start server: %v".
void startInterruptWatcher(ProgressServer* server);
