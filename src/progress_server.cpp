// The progress endpoint: the loopback HTTP server (Beast over Asio, one thread per connection
// reading synchronously) and its graceful shutdown.
#include "progress_server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <limits>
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
#ifndef _WIN32
  // Lets us listen again at once on a port whose old connections are still in TIME_WAIT. Never
  // SO_REUSEPORT: a second program on the same port must fail. Not on Windows, where
  // SO_REUSEADDR would let another program bind our port, and TIME_WAIT does not block a bind.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
#endif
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

// Ends our side of the connection, dropping input that has already arrived.
void closeGently(tcp::socket& sock) {
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  // Input left unread when the socket closes makes the system reset the connection, which can
  // destroy our answer before the client reads it: take what has already arrived, without
  // waiting for more.
  char scrap[16384];
  for (size_t taken = 0; !ec && taken < ProgressServer::kMaxConnectionBuffer;) {
    size_t ready = sock.available(ec);
    if (ec || ready == 0) break;
    taken += sock.read_some(asio::buffer(scrap, std::min(ready, sizeof scrap)), ec);
  }
}

// Answers a request head that could not be read with 431 (too long) or 400, unless the
// connection itself failed.
void answerBadHead(tcp::socket& sock, const error_code& readErr) {
  // The client went away or the connection broke: nobody to answer.
  if (readErr.category() != http::make_error_code(http::error::bad_target).category() ||
      readErr == http::error::end_of_stream || readErr == http::error::partial_message)
    return;
  bool tooLong = readErr == http::error::header_limit || readErr == http::error::buffer_overflow;
  http::response<http::string_body> res{
      tooLong ? http::status::request_header_fields_too_large : http::status::bad_request, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = tooLong ? "431 Request Header Fields Too Large\n" : "400 Bad Request\n";
  res.prepare_payload();
  error_code ec;
  http::write(sock, res, ec);
  if (!ec) closeGently(sock);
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

std::string ProgressServer::serve() {
  try {
    for (tcp::acceptor& a : acceptors_) awaitConnection(a);
    ioc_.run();
  } catch (const std::exception& e) {
    serveErr_ = e.what();
  }
  if (!serveErr_.empty()) return serveErr_;
  std::lock_guard<std::mutex> lock(mu_);
  return shuttingDown_ ? "" : "the server stopped by itself";
}

void ProgressServer::awaitConnection(tcp::acceptor& acceptor) {
  acceptor.async_wait(tcp::acceptor::wait_read, [this, &acceptor](const error_code& ec) {
    if (ec) return;  // closed by the shutdown
    std::string err = acceptAll(acceptor);
    if (!err.empty()) {
      serveErr_ = err;
      ioc_.stop();
      return;
    }
    awaitConnection(acceptor);
  });
}

// Takes every connection waiting on `acceptor`. Returns "" or the reason accepting cannot go on.
std::string ProgressServer::acceptAll(tcp::acceptor& acceptor) {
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
      // Pause briefly instead of spinning on a socket that stays readable, and try again when
      // connections have ended.
      case AcceptResult::kPause:
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return "";
      case AcceptResult::kFailed:
        return err;
    }
    return err;
  }
}

void ProgressServer::startConnection(NativeSocket fd, tcp protocol) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shuttingDown_) {
      closeSocket(fd);
      return;
    }
    id = nextId_++;
    conns_[id] = Conn{fd, false};
  }
  try {
    std::thread([this, id, fd, protocol] { runConnection(id, fd, protocol); }).detach();
  } catch (const std::system_error&) {
    // No thread for it: the client sees the connection closed, the others go on.
    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(id);
    closeSocket(fd);
    changed_.notify_all();
  }
}

void ProgressServer::runConnection(uint64_t id, NativeSocket fd, tcp protocol) {
  // Once the descriptor is closed its number may be reused at once, so shutdown() must no longer
  // see it: the entry forgets it under the lock before every close.
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    conns_[id].fd = kNoSocket;
  };
  {
    tcp::socket sock(connIoc_);
    error_code ec;
    sock.assign(protocol, fd, ec);
    if (ec) {
      forget();
      closeSocket(fd);
    } else {
      try {
        serveConnection(id, sock);
      } catch (const std::exception&) {
        // Out of memory on one connection: that connection ends, silently.
      }
      forget();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(id);
  changed_.notify_all();
}

void ProgressServer::serveConnection(uint64_t id, tcp::socket& sock) {
  // Whatever is not body (request head, chunk sizes and extensions, trailers) waits here until
  // parsed: the bound keeps one client from taking memory without limit.
  beast::flat_buffer buffer(kMaxConnectionBuffer);
  error_code ec;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    // A report body lasts as long as its encoder runs: no limit on its size.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Idle until the request head is complete: shutdown() may close the connection meanwhile,
    // even one that sent half a head and stalls.
    http::read_header(sock, buffer, parser, ec);
    if (ec) {
      answerBadHead(sock, ec);
      return;
    }
    if (!beginRequest(id)) return;
    auto& req = parser.get();
    std::string_view path, query;
    splitTarget(std::string_view(req.target().data(), req.target().size()), &path, &query);

    bool found = path == "/progress";
    if (found) {
      if (beast::iequals(req[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, req.version()};
        http::write(sock, cont, ec);
        if (ec) return;
      }
      char buf[16384];
      BodySource body = [&](std::string_view* piece) {
        while (!parser.is_done()) {
          parser.get().body().data = buf;
          parser.get().body().size = sizeof buf;
          http::read_some(sock, buffer, parser, ec);
          if (ec == http::error::need_buffer) ec = {};
          if (ec) return false;
          size_t n = sizeof buf - parser.get().body().size;
          if (n > 0) {
            *piece = std::string_view(buf, n);
            return true;
          }
        }
        return false;
      };
      handleProgress(query, body, *out_);
    }

    // The connection can carry another request only when this one was read to its end.
    bool keepAlive = parser.is_done() && req.keep_alive() && !shuttingDown();
    if (found) {
      http::response<http::empty_body> res{http::status::ok, req.version()};
      res.keep_alive(keepAlive);
      res.content_length(0);
      http::write(sock, res, ec);
    } else {
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.keep_alive(keepAlive);
      res.body() = "404 page not found\n";
      res.prepare_payload();
      http::write(sock, res, ec);
    }
    if (ec || !keepAlive || !endRequest(id)) {
      closeGently(sock);
      return;
    }
  }
}

bool ProgressServer::beginRequest(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shuttingDown_) return false;
  conns_[id].active = true;
  return true;
}

bool ProgressServer::endRequest(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_[id].active = false;
  return !shuttingDown_;
}

bool ProgressServer::shuttingDown() {
  std::lock_guard<std::mutex> lock(mu_);
  return shuttingDown_;
}

// Runs on the thread of serve(), the only one that uses the acceptors once serving.
void ProgressServer::closeListeners() {
  std::string err;
  for (tcp::acceptor& a : acceptors_) {
    error_code ec;
    a.close(ec);
    if (ec && err.empty()) err = "close listener: " + ec.message();
  }
  std::lock_guard<std::mutex> lock(mu_);
  closeErr_ = err;
  listenersClosed_ = true;
  changed_.notify_all();
}

std::string ProgressServer::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shuttingDown_ = true;
  }
  asio::post(ioc_, [this] { closeListeners(); });
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return listenersClosed_; });
  // Connections without a request: the shutdown wakes their thread, which sees shuttingDown_.
  for (auto& [id, c] : conns_) {
    if (c.fd != kNoSocket && !c.active) shutdownSocket(c.fd);
  }
  changed_.wait(lock, [&] { return conns_.empty(); });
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
