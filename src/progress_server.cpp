// The progress endpoint: the loopback HTTP server (Beast over Asio, every connection served by a
// coroutine of its own on the one loop thread), its graceful shutdown and the end of a run.
#include "progress_server.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "progress.h"
#include "spawn_coroutine.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

ProgressServer::~ProgressServer() {
  // The connections the loop still holds end as it goes, after this: they must not move the
  // phase on (its timer is gone by then).
  phase_ = Phase::kDone;
}

Error ProgressServer::listen(int64_t port) {
  return openListeners(ioc_, "", port, &listeners_, &port_);
}

namespace {

// Beast's number for HTTP/1.1, the version of the answers that have no request to follow.
constexpr unsigned kHttp11 = 11;

// Whether a read failed for a fault of the request itself (bad syntax, a part past its bound),
// rather than because the connection ended or broke: such a request can still be answered.
bool isRequestFault(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// How the reading of a report ended.
enum class ReportEnd {
  kEndedOrBroken,  // at the end of its body, or where the connection broke
  kFault,          // for a fault of the request: a bad chunk, a line or chunk line past its bound
  kRunEnded        // the run has ended and no record is shown any more
};

// The most one read of a report takes.
constexpr size_t kReadRoom = 65536;

// Parses the next piece of the request on `sock` into `parser`: first from what `buffer` holds,
// reading from the socket only when the parser needs more. A connection that has nothing to read
// waits in one read of what room the buffer has (at least 512 bytes), which ends with the first
// bytes to come; reads follow without waiting (the socket is non-blocking), up to 64 KiB each,
// until one comes back short (it took all there was) or would block, and then the connection
// waits again. `*drained` carries that between calls (false for a socket that may hold more).
// So a busy connection costs one wait and one read for its whole backlog, where a read always
// pending with the buffer's room took two blocks at a time, under Wine a completion each at a
// few wineserver round trips; and a block that comes alone costs one read, as before (a wait for
// readiness, on Windows a zero-byte receive, then a read would cost four requests more under
// Wine). The 64 KiB are given back before the connection waits: an idle stream holds no more
// than its buffer's small room. A read that needs no wait posts nothing either. Returns the
// parser's or the read's error, or success when a piece was parsed.
asio::awaitable<error_code> readBodyPiece(tcp::socket& sock, beast::flat_buffer& buffer,
                                          http::request_parser<http::buffer_body>& parser,
                                          bool* drained) {
  for (;;) {
    error_code ec;
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != http::error::need_more) co_return ec;
    }
    size_t room, n;
    if (*drained) {
      buffer.shrink_to_fit();
      room = beast::read_size(buffer, kReadRoom);
      if (room == 0) co_return http::error::buffer_overflow;
      n = co_await sock.async_read_some(buffer.prepare(room),
                                        asio::redirect_error(asio::use_awaitable, ec));
    } else {
      room = std::min<size_t>(kReadRoom, buffer.max_size() - buffer.size());
      if (room == 0) co_return http::error::buffer_overflow;
      n = sock.read_some(buffer.prepare(room), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        *drained = true;
        continue;
      }
    }
    buffer.commit(n);
    *drained = n < room;
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);  // a body that ends with the connection
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

// handleProgress: reads the body of the report on `sock` into a ReportReader and hands each
// record to `print`, on the loop, before it reads on; `print` says false once no record is
// printed. `events`, when there are any, hear of the report and its blocks.
template <typename Print>
asio::awaitable<ReportEnd> handleProgress(tcp::socket& sock, beast::flat_buffer& buffer,
                                          http::request_parser<http::buffer_body>& parser,
                                          std::string_view rawQuery, const Print& print,
                                          const ReportEvents* events) {
  ReportReader reader(rawQuery);
  // The watch sees the report from its head to its end, however it ends.
  struct Watched {
    const ReportEvents* events;
    int id;
    ~Watched() {
      if (events) events->ended(id);
    }
  } watched{events, events ? events->began(queryValue(rawQuery, "stream_key")) : -1};
  // The parser decodes the body (its chunk framing taken off) straight into this buffer, which it
  // fills from the front, leaving body().size as the room still free: a body that lasts as long
  // as its encoder takes no more memory than the buffer, and each piece read goes to the reader
  // before the next read. It lives in this coroutine's frame for the whole report, and every byte
  // a piece ever filled stays in memory: one page, so that a busy stream's 64 KiB reads, parsed a
  // page at a time, cost no more than an idle one's (16 KiB here cost 12 KiB more per stream).
  char bodyBuffer[4096];
  error_code readErr;
  bool drained = false;  // what came with the head may have more behind it
  for (bool ended = false;;) {
    streamData rec;
    while (reader.next(&rec)) {
      if (events) events->block(watched.id, rec, reader.figures());
      if (!print(rec)) co_return ReportEnd::kRunEnded;
    }
    if (reader.lineTooLong()) co_return ReportEnd::kFault;
    if (ended) co_return isRequestFault(readErr) ? ReportEnd::kFault : ReportEnd::kEndedOrBroken;
    if (parser.is_done()) {
      reader.endBody();  // the last line, even without a line end
      ended = true;
      continue;
    }
    parser.get().body().data = bodyBuffer;
    parser.get().body().size = sizeof bodyBuffer;
    error_code ec = co_await readBodyPiece(sock, buffer, parser, &drained);
    if (ec == http::error::need_buffer) ec = {};  // the piece is full: not an error
    size_t n = sizeof bodyBuffer - parser.get().body().size;
    if (n > 0) reader.feed(std::string_view(bodyBuffer, n));
    if (ec) {
      // A read error ends the body where it stands; its last line still counts.
      readErr = ec;
      reader.endBody();
      ended = true;
    }
  }
}

// Writes a plain-text answer; returns the write's outcome.
asio::awaitable<error_code> writeText(tcp::socket& sock, http::status status, unsigned version,
                                      const char* body, bool keepAlive) {
  http::response<http::string_body> res(status, version);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(keepAlive);
  res.body() = body;
  res.prepare_payload();
  error_code ec;
  co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Ends our side of the connection, dropping input that has already arrived.
void closeGently(tcp::socket& sock) {
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  // Input left unread when the socket closes makes the system reset the connection, which can
  // destroy our answer before the client reads it: take what has already arrived, without
  // waiting for more.
  char discarded[16384];
  for (size_t taken = 0; !ec && taken < ProgressServer::kMaxConnectionBuffer;) {
    size_t ready = sock.available(ec);
    if (ec || ready == 0) break;
    taken += sock.read_some(asio::buffer(discarded, std::min(ready, sizeof discarded)), ec);
  }
}

}  // namespace

// One open connection, in the server's list from its accept to its end, so that the shutdown
// can close it while it waits for a request head.
struct ProgressServer::Connection {
  Connection(ProgressServer* server, tcp::socket s) : server(server), sock(std::move(s)) {
    server->connections_.insert(this);
  }
  ~Connection() {
    server->connections_.erase(this);
    server->answerIfIdle();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ProgressServer* server;
  tcp::socket sock;
  // True while a request is being handled: from its complete head to the end of its answer.
  bool active = false;
};

asio::awaitable<void> ProgressServer::serveConnection(std::unique_ptr<Connection> conn) {
  tcp::socket& sock = conn->sock;
  // The body's reads after the first take what has come without waiting (readBodyPiece); Asio's
  // own operations work on a non-blocking socket as on any. One that cannot be made so is not
  // served: its reads would hold the loop.
  error_code nbErr;
  sock.non_blocking(true, nbErr);
  if (nbErr) co_return;
  // Whatever is not body (request head, chunk sizes and extensions, trailers) waits here until
  // parsed: the bound keeps one client from taking memory without limit.
  beast::flat_buffer buffer(kMaxConnectionBuffer);
  // The record goes to the printer here, on the loop; once the run is done, nobody prints it.
  auto print = [this](const streamData& d) {
    if (phase_ == Phase::kDone) return false;
    printRecord_(d);
    return true;
  };
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    // A report body lasts as long as its encoder runs: no limit on its size.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Idle until the request head is complete: the shutdown may close the connection meanwhile,
    // even one that sent half a head and stalls.
    error_code ec;
    co_await http::async_read_header(sock, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A head that cannot be read is answered, unless the client went away or the connection
      // broke: then there is nobody to answer.
      if (!isRequestFault(ec)) co_return;
      bool tooLong = ec == http::error::header_limit || ec == http::error::buffer_overflow;
      error_code wec = co_await writeText(
          sock, tooLong ? http::status::request_header_fields_too_large : http::status::bad_request,
          kHttp11, tooLong ? "431 Request Header Fields Too Large\n" : "400 Bad Request\n", false);
      if (!wec) closeGently(sock);
      co_return;
    }
    // Closed by the shutdown while its head was on the way: it is not served.
    if (!sock.is_open()) co_return;
    conn->active = true;
    auto& req = parser.get();
    std::string_view path, query;
    splitTarget(std::string_view(req.target().data(), req.target().size()), &path, &query);
    bool found = path == "/progress";
    ReportEnd end = ReportEnd::kEndedOrBroken;
    if (found) {
      if (beast::iequals(req[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont(http::status::continue_, req.version());
        co_await http::async_write(sock, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      end = co_await handleProgress(sock, buffer, parser, query, print,
                                    events_.began ? &events_ : nullptr);
    }

    // The connection can carry another request only when this one was read to its end, was no
    // fault of the client's, and the run is not ending.
    bool keepAlive = parser.is_done() && req.keep_alive() && phase_ == Phase::kServing &&
                     end != ReportEnd::kFault;
    if (!found) {
      ec = co_await writeText(sock, http::status::not_found, req.version(), "404 page not found\n",
                              keepAlive);
    } else if (end == ReportEnd::kFault) {
      ec = co_await writeText(sock, http::status::bad_request, req.version(), "400 Bad Request\n",
                              keepAlive);
    } else {
      http::response<http::empty_body> res(http::status::ok, req.version());
      res.keep_alive(keepAlive);
      res.content_length(0);
      co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !keepAlive || phase_ != Phase::kServing) {
      closeGently(sock);
      co_return;
    }
    conn->active = false;
  }
}

Error ProgressServer::serve() {
  try {
    for (Listener& l : listeners_) {
      ++acceptLoops_;
      spawn(
          ioc_, [&] { return acceptLoop(l); },
          [this](const Error& e) {
            serveErr_ = e;
            ioc_.stop();
          });
    }
    ioc_.run();
  } catch (const std::exception& e) {
    serveErr_ = Error(e.what());
  }
  if (serveErr_) return serveErr_;
  return phase_ != Phase::kServing ? Error() : Error("the server stopped by itself");
}

asio::awaitable<void> ProgressServer::acceptLoop(Listener& l) {
  auto take = [this](tcp::socket sock) { startConnection(std::move(sock)); };
  Error err = co_await acceptEach(
      l, [this] { return phase_ < Phase::kTakingLastReports; }, take);
  // Every encoder has ended, so whatever will still connect waits in the backlog now: take it
  // all and end, so that the end knows when nothing more can come.
  if (!err && l.acceptor.is_open()) takeWaiting(l, take);
  if (err) {
    serveErr_ = err;
    ioc_.stop();
  }
  --acceptLoops_;
  answerIfIdle();
}

void ProgressServer::startConnection(tcp::socket sock) {
  // In the list from now on, before its coroutine first runs, so that a shutdown finds it. A
  // failure (out of memory) ends that connection alone: its client sees it closed, the others go
  // on.
  spawn(
      ioc_, [&] { return serveConnection(std::make_unique<Connection>(this, std::move(sock))); },
      [](const Error&) {});
}

void ProgressServer::beginShutdown(std::promise<Error> done) {
  if (events_.endpointClosed) events_.endpointClosed();
  for (Listener& l : listeners_) {
    if (Error e = closeListener(l); e && !closeErr_) closeErr_ = e;
  }
  // Each ends as its read fails, after this loop: connections_ does not change under it.
  for (Connection* c : connections_) {
    if (!c->active) {
      error_code ec;
      c->sock.close(ec);
    }
  }
  if (phase_ == Phase::kServing) phase_ = Phase::kShuttingDown;
  shutdownWaiting_.push_back(std::move(done));
  answerIfIdle();
}

void ProgressServer::beginLastReports(std::chrono::steady_clock::time_point deadline,
                                      std::promise<void> done) {
  if (phase_ == Phase::kDone) {
    done.set_value();
    return;
  }
  lastReportsWaiting_.push_back(std::move(done));
  if (phase_ < Phase::kTakingLastReports) {
    phase_ = Phase::kTakingLastReports;
    // Each accept loop takes what waits on its listener at its next turn, and ends: its pending
    // accept is cancelled (one that has a connection already hands it over first), so that
    // nothing else takes connections from that listener meanwhile.
    for (Listener& l : listeners_) {
      error_code ec;
      l.acceptor.cancel(ec);
      l.pause.cancel();
    }
    deadline_.expires_at(deadline);
    deadline_.async_wait([this](error_code ec) {
      if (!ec && phase_ == Phase::kTakingLastReports) finishLastReports();
    });
  }
  answerIfIdle();
}

void ProgressServer::answerIfIdle() {
  if (!connections_.empty()) return;
  for (std::promise<Error>& p : shutdownWaiting_) p.set_value(closeErr_);
  shutdownWaiting_.clear();
  if (phase_ == Phase::kTakingLastReports && acceptLoops_ == 0) finishLastReports();
}

void ProgressServer::finishLastReports() {
  phase_ = Phase::kDone;
  deadline_.cancel();
  for (std::promise<void>& p : lastReportsWaiting_) p.set_value();
  lastReportsWaiting_.clear();
}

std::future<Error> ProgressServer::shutdown() {
  std::promise<Error> done;
  std::future<Error> result = done.get_future();
  asio::post(ioc_, [this, done = std::move(done)]() mutable { beginShutdown(std::move(done)); });
  return result;
}

std::future<void> ProgressServer::readLastReports(std::chrono::steady_clock::time_point deadline) {
  std::promise<void> done;
  std::future<void> result = done.get_future();
  asio::post(ioc_, [this, deadline, done = std::move(done)]() mutable {
    beginLastReports(deadline, std::move(done));
  });
  return result;
}
