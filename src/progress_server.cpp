// The progress endpoint: the loopback HTTP server (Beast over Asio, every connection served
// asynchronously on the one loop thread) and its graceful shutdown.
#include "progress_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "interrupt.h"
#include "progress.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

// Opens a listening socket on `ep` into *acceptor: close-on-exec from its creation, so no
// encoder inherits it (an inherited one would keep the port taken after we end), and
// non-blocking, so a connection that goes away between readiness and accept cannot stall the
// accept loop. Returns "" or the reason; *missing tells that the machine lacks that address.
std::string openListener(const tcp::endpoint& ep, tcp::acceptor* acceptor, bool* inUse,
                         bool* missing) {
  *inUse = *missing = false;
  std::string where = "listen tcp " + endpointText(ep) + ": ";
  std::string err;
  NativeSocket fd = openListeningSocket(ep.protocol().family(), &err, missing);
  if (fd == kNoSocket) return where + err;
  error_code ec;
  acceptor->assign(ep.protocol(), fd, ec);
  if (ec) {
    closeSocket(fd);
    return where + ec.message();
  }
  if (ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (ec) return where + "setsockopt: " + ec.message();
  acceptor->bind(ep, ec);
  if (ec) {
    *inUse = ec == asio::error::address_in_use;
    *missing = ec == boost::system::errc::address_not_available;
    return where + "bind: " + ec.message();
  }
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return where + "listen: " + ec.message();
  return "";
}

}  // namespace

std::string ProgressServer::listen(int64_t port) {
  if (port < 0 || port > 65535)
    return "listen tcp port " + std::to_string(port) + ": invalid port (not in 0-65535)";
  // With port 0 the free port found on 127.0.0.1 may be taken on ::1; a few fresh tries find
  // one that is free on both.
  for (int attempt = 0;; ++attempt) {
    acceptors_.clear();
    bool inUse, missing;
    tcp::acceptor& v4 = acceptors_.emplace_back(ioc_);
    std::string err = openListener(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), &v4,
        &inUse, &missing);
    error_code ec;
    unsigned short chosen = err.empty() ? v4.local_endpoint(ec).port() : 0;
    if (err.empty() && ec) err = "listen tcp: " + ec.message();
    if (!err.empty()) {
      acceptors_.clear();
      return err;
    }

    tcp::acceptor& v6 = acceptors_.emplace_back(ioc_);
    err = openListener(tcp::endpoint(asio::ip::address_v6::loopback(), chosen), &v6, &inUse,
                       &missing);
    if (!err.empty()) {
      acceptors_.pop_back();
      if (!missing) {
        if (port == 0 && inUse && attempt < 10) continue;
        acceptors_.clear();
        return err;
      }
    }
    port_ = chosen;
    return "";
  }
}

// One connection, served by a chain of asynchronous steps on the loop: each step's handler holds
// the connection, which ends when the last one lets it go.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ProgressServer* server, uint64_t id, tcp::socket sock)
      : server_(server), id_(id), sock_(std::move(sock)) {}
  ~Connection() { server_->connectionEnded(id_); }

  void start() { readHead(); }
  // True while a request is being handled: from its complete head to the end of its answer.
  bool active() const { return active_; }
  // Ends the connection: the operation it waits on completes with an error.
  void close() {
    error_code ec;
    sock_.close(ec);
  }

 private:
  // Wraps a step's handler: it holds the connection, and a failure inside it (out of memory)
  // ends that connection alone, silently.
  template <typename F>
  auto step(F f) {
    return [self = shared_from_this(), f](auto&&... args) mutable {
      try {
        f(args...);
      } catch (const std::exception&) {
      }
    };
  }

  void readHead() {
    parser_.emplace();
    // A report body lasts as long as its encoder runs: no limit on its size.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Idle until the request head is complete: the shutdown may close the connection meanwhile,
    // even one that sent half a head and stalls.
    http::async_read_header(sock_, buffer_, *parser_,
                            step([this](const error_code& ec, size_t) { onHead(ec); }));
  }

  void onHead(const error_code& ec) {
    if (ec) {
      answerBadHead(ec);
      return;
    }
    if (server_->shuttingDown_) return;
    active_ = true;
    auto& req = parser_->get();
    std::string_view path, query;
    splitTarget(std::string_view(req.target().data(), req.target().size()), &path, &query);
    if (path != "/progress") {
      found_ = false;
      answer();
      return;
    }
    found_ = true;
    bodyEnded_ = false;
    reader_.emplace(query);
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     req.version());
      http::async_write(sock_, *cont, step([this, cont](const error_code& wec, size_t) {
                          if (!wec) handleProgress();
                        }));
      return;
    }
    handleProgress();
  }

  // The report: reads the body into the reader and hands each record on, reading nothing more
  // from this connection until the display has taken it.
  void handleProgress() {
    streamData rec;
    if (reader_->next(&rec)) {
      // Holds the loop's work, so that the server does not end while the display has the record.
      auto work = asio::make_work_guard(server_->ioc_);
      std::shared_ptr<Connection> self = shared_from_this();
      server_->out_->asyncSend(
          std::move(rec), [self = std::move(self), work = std::move(work)](bool taken) mutable {
            // The connection moves on to the loop, so that it always ends there.
            asio::post(self->server_->ioc_, self->step([c = self.get(), taken] {
              if (taken) {
                c->handleProgress();
              } else {
                // The queue is closed: the run is ending and nobody shows records any more.
                c->answer();
              }
            }));
            self.reset();
            work.reset();
          });
      return;
    }
    if (reader_->stopped() || bodyEnded_) {
      answer();
      return;
    }
    if (parser_->is_done()) {
      endBody();
      return;
    }
    parser_->get().body().data = body_;
    parser_->get().body().size = sizeof body_;
    http::async_read_some(sock_, buffer_, *parser_,
                          step([this](error_code ec, size_t) { onBody(ec); }));
  }

  void onBody(error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      endBody();
      return;
    }
    size_t n = sizeof body_ - parser_->get().body().size;
    if (n > 0) reader_->feed(std::string_view(body_, n));
    handleProgress();
  }

  // The end of the body, or a read error: its last line still counts.
  void endBody() {
    bodyEnded_ = true;
    reader_->finish();
    handleProgress();
  }

  // Answers the request handled, then reads the next one or ends the connection.
  void answer() {
    auto& req = parser_->get();
    // The connection can carry another request only when this one was read to its end.
    bool keepAlive = parser_->is_done() && req.keep_alive() && !server_->shuttingDown_;
    auto done = [this, keepAlive](const error_code& ec) {
      if (ec || !keepAlive || server_->shuttingDown_) {
        closeGently();
        return;
      }
      active_ = false;
      reader_.reset();
      readHead();
    };
    if (!found_) {
      writeText(http::status::not_found, req.version(), "404 page not found\n", keepAlive, done);
      return;
    }
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, req.version());
    res->keep_alive(keepAlive);
    res->content_length(0);
    http::async_write(sock_, *res, step([res, done](const error_code& ec, size_t) { done(ec); }));
  }

  // Answers a request head that could not be read with 431 (too long) or 400, unless the
  // connection itself failed.
  void answerBadHead(const error_code& readErr) {
    // The client went away or the connection broke: nobody to answer.
    if (readErr.category() != http::make_error_code(http::error::bad_target).category() ||
        readErr == http::error::end_of_stream || readErr == http::error::partial_message)
      return;
    bool tooLong = readErr == http::error::header_limit || readErr == http::error::buffer_overflow;
    writeText(tooLong ? http::status::request_header_fields_too_large : http::status::bad_request,
              11, tooLong ? "431 Request Header Fields Too Large\n" : "400 Bad Request\n", false,
              [this](const error_code& ec) {
                if (!ec) closeGently();
              });
  }

  // Writes a plain-text answer, then calls done with the write's outcome.
  template <typename Done>
  void writeText(http::status status, unsigned version, const char* body, bool keepAlive,
                 Done done) {
    auto res = std::make_shared<http::response<http::string_body>>(status, version);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(keepAlive);
    res->body() = body;
    res->prepare_payload();
    http::async_write(sock_, *res, step([res, done](const error_code& ec, size_t) { done(ec); }));
  }

  // Ends our side of the connection, dropping input that has already arrived.
  void closeGently() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    // Input left unread when the socket closes makes the system reset the connection, which can
    // destroy our answer before the client reads it: take what has already arrived, without
    // waiting for more.
    char scrap[16384];
    for (size_t taken = 0; !ec && taken < ProgressServer::kMaxConnectionBuffer;) {
      size_t ready = sock_.available(ec);
      if (ec || ready == 0) break;
      taken += sock_.read_some(asio::buffer(scrap, std::min(ready, sizeof scrap)), ec);
    }
  }

  ProgressServer* server_;
  uint64_t id_;
  tcp::socket sock_;
  // Whatever is not body (request head, chunk sizes and extensions, trailers) waits here until
  // parsed: the bound keeps one client from taking memory without limit.
  beast::flat_buffer buffer_{ProgressServer::kMaxConnectionBuffer};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::optional<ReportReader> reader_;
  bool active_ = false;
  bool found_ = false;
  bool bodyEnded_ = false;
  char body_[16384];
};

std::string ProgressServer::serve() {
  try {
    for (tcp::acceptor& a : acceptors_) awaitConnection(a);
    ioc_.run();
  } catch (const std::exception& e) {
    serveErr_ = e.what();
  }
  if (!serveErr_.empty()) return serveErr_;
  return shuttingDown_ ? "" : "the server stopped by itself";
}

void ProgressServer::awaitConnection(tcp::acceptor& acceptor) {
  acceptor.async_wait(tcp::acceptor::wait_read, [this, &acceptor](const error_code& ec) {
    if (ec) return;  // closed by the shutdown
    bool pause = false;
    std::string err = acceptAll(acceptor, &pause);
    if (!err.empty()) {
      serveErr_ = err;
      ioc_.stop();
      return;
    }
    if (!pause) {
      awaitConnection(acceptor);
      return;
    }
    // Pause briefly instead of spinning on a socket that stays readable, and try again when
    // connections have ended; the connections go on meanwhile.
    auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(10));
    timer->async_wait([this, &acceptor, timer](const error_code&) {
      if (acceptor.is_open()) awaitConnection(acceptor);
    });
  });
}

// Takes every connection waiting on `acceptor`. Returns "" or the reason accepting cannot go on;
// *pause tells that it stopped for want of descriptors or memory.
std::string ProgressServer::acceptAll(tcp::acceptor& acceptor, bool* pause) {
  tcp protocol = acceptor.local_endpoint().protocol();
  for (;;) {
    NativeSocket fd = kNoSocket;
    std::string err;
    switch (acceptConnection(acceptor.native_handle(), &fd, &err)) {
      case AcceptResult::kAccepted:
        startConnection(fd, protocol);
        continue;
      case AcceptResult::kNone:
        return "";
      case AcceptResult::kRetry:
        continue;
      case AcceptResult::kPause:
        *pause = true;
        return "";
      case AcceptResult::kFailed:
        return err;
    }
    return err;
  }
}

void ProgressServer::startConnection(NativeSocket fd, tcp protocol) {
  if (shuttingDown_) {
    closeSocket(fd);
    return;
  }
  tcp::socket sock(ioc_);
  error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) {
    closeSocket(fd);
    return;
  }
  try {
    uint64_t id = nextId_++;
    auto conn = std::make_shared<Connection>(this, id, std::move(sock));
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++open_;
    }
    conns_[id] = conn.get();
    conn->start();
  } catch (const std::exception&) {
    // No memory for it: the client sees the connection closed, the others go on.
  }
}

void ProgressServer::connectionEnded(uint64_t id) {
  conns_.erase(id);
  std::lock_guard<std::mutex> lock(mu_);
  --open_;
  changed_.notify_all();
}

void ProgressServer::beginShutdown() {
  std::string err;
  for (tcp::acceptor& a : acceptors_) {
    error_code ec;
    a.close(ec);
    if (ec && err.empty()) err = "close listener: " + ec.message();
  }
  // Each ends as its read fails, after this loop: conns_ does not change under it.
  for (auto& [id, c] : conns_) {
    if (!c->active()) c->close();
  }
  std::lock_guard<std::mutex> lock(mu_);
  closeErr_ = err;
  listenersClosed_ = true;
  changed_.notify_all();
}

std::string ProgressServer::shutdown() {
  shuttingDown_ = true;
  asio::post(ioc_, [this] { beginShutdown(); });
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return listenersClosed_ && open_ == 0; });
  return closeErr_;
}

void startServerTask(ProgressServer* server) {
  try {
    std::thread([server] {
      std::string err = server->serve();
      if (!err.empty()) fatal("Failed to start server: " + err);
    }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("Failed to start server: ") + e.what());
  }
}

void startInterruptWatcher(ProgressServer* server) {
  std::string err = watchInterrupt([server] {
    std::string e = server->shutdown();
    if (!e.empty()) fatal("Failed to shutdown server: " + e);
  });
  if (!err.empty()) fatal("Failed to start server: " + err);
}
