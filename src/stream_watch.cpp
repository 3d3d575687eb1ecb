// The streams watched on the endpoint's loop: the stall timer over the table of streams, the
// history's samples, and the metrics listener, each connection a coroutine of its own with a time
// limit on every step, the one idle longest closed when a new one comes at the bound.
#include "stream_watch.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>

#include "spawn_coroutine.h"
#include "status.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A window of ten years at most: the clock's arithmetic stays far from overflowing.
std::chrono::seconds stallWindow(int64_t stallSeconds) {
  return std::chrono::seconds(std::min<int64_t>(stallSeconds, int64_t{10} * 365 * 86400));
}

}  // namespace

// One scrape connection, shared with its timer's handler, which closes the socket when a step
// takes too long: the coroutine then sees its read or write fail, and ends.
struct StreamWatch::Scrape {
  Scrape(StreamWatch* w, ConnectionBound::Id i, tcp::socket s)
      : watch(w), id(i), sock(std::move(s)), deadline(w->loop_) {
    watch->scrapes_[id] = this;
  }
  ~Scrape() {
    watch->scrapes_.erase(id);
    watch->bound_.remove(id);
  }
  Scrape(const Scrape&) = delete;
  Scrape& operator=(const Scrape&) = delete;

  StreamWatch* watch;
  ConnectionBound::Id id;
  tcp::socket sock;
  asio::steady_timer deadline;
};

StreamWatch::StreamWatch(asio::io_context& loop, Settings settings)
    : loop_(loop),
      settings_(std::move(settings)),
      window_(stallWindow(settings_.stallSeconds)),
      table_(settings_.keys),
      stallTimer_(loop),
      sampleTimer_(loop),
      bound_(settings_.maxConnections) {
  run_.version = settings_.version;
  run_.reloads = settings_.reload;
  run_.startTime = static_cast<double>(std::time(nullptr));
  run_.upWindow = settings_.stallSeconds > 0 ? std::min(window_, kUpWindow) : kUpWindow;
  run_.restartStreams = settings_.restartStreams;
}

Error StreamWatch::listen() {
  if (!settings_.metrics) return Error();
  // The port asked for, or the one the system chose for port 0 (the tests' free port).
  return openListeners(loop_, settings_.metrics->host, settings_.metrics->port, &listeners_,
                       &metricsPort_);
}

void StreamWatch::start() {
  // Any of these that cannot go on ends the watch, and with it the run.
  auto failed = [this](const Error& e) {
    if (settings_.onFailure) settings_.onFailure(e.message());
  };
  if (settings_.stallSeconds > 0)
    spawn(
        loop_, [this] { return watchStalls(); }, failed);
  if (!listeners_.empty())
    spawn(
        loop_, [this] { return takeSamples(); }, failed);
  for (Listener& l : listeners_)
    spawn(
        loop_, [&] { return acceptScrapes(l); }, failed);
}

void StreamWatch::encoderStarted(size_t place) {
  // On the loop at once: a reload that moves the places may come before a post would.
  if (loop_.get_executor().running_in_this_thread())
    return table_.encoderStarted(place, Clock::now());
  asio::post(loop_, [this, place, now = Clock::now()] { table_.encoderStarted(place, now); });
}

void StreamWatch::encoderEnded(size_t place) { table_.encoderEnded(place); }

void StreamWatch::restartPlanned(size_t place, const std::string& reason, Clock::time_point at) {
  table_.restartPlanned(place, reason, at);
}

ReportEvents StreamWatch::reportEvents() {
  return {[this](const std::string& key) { return table_.reportBegan(key); },
          [this](int id, const streamData& rec, const BlockFigures& figures) {
            table_.block(id, rec, figures, Clock::now());
          },
          [this](int id) { table_.reportEnded(id); }, [this] { endpointClosed(); }};
}

void StreamWatch::endpointClosed() {
  closed_ = true;
  stallTimer_.cancel();
  sampleTimer_.cancel();
  for (Listener& l : listeners_) {
    // A close that fails changes nothing now: the run is ending.
    Error ignored = closeListener(l);
  }
  for (auto& [id, s] : scrapes_) {
    error_code ec;
    s->sock.close(ec);
  }
  if (settings_.onShutdown) settings_.onShutdown();
}

void StreamWatch::reshape(const std::vector<std::string>& keys,
                          const std::vector<std::optional<size_t>>& from,
                          const std::vector<size_t>& numbers) {
  table_.reshape(keys, from, numbers);
  settings_.keys = keys;
  // The series' names are made once per list of places.
  metricsText_ = MetricsText(table_);
}

void StreamWatch::reloaded(bool taken) { ++(taken ? run_.reloadsTaken : run_.reloadsRefused); }

asio::awaitable<void> StreamWatch::watchStalls() {
  for (;;) {
    // Once a second: a stall is found within a second of its window's end.
    stallTimer_.expires_after(std::chrono::seconds(1));
    error_code ec;
    co_await stallTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    Clock::time_point now = Clock::now();
    if (settings_.onStalledPlace) {
      for (size_t p = 0; p < table_.streams().size(); ++p) {
        if (isStalled(table_.streams()[p], now, window_))
          settings_.onStalledPlace(p, table_.stallReason(p, now, window_));
      }
      continue;
    }
    if (std::optional<size_t> p = table_.firstStalled(now, window_)) {
      if (settings_.onStall)
        settings_.onStall(table_.streams()[*p].label, table_.stallReason(*p, now, window_));
      co_return;
    }
  }
}

asio::awaitable<void> StreamWatch::takeSamples() {
  // On a steady grid from the start, so that every sample stands for one interval however late
  // the loop came to the timer.
  Clock::time_point next = Clock::now();
  for (;;) {
    next += kSampleInterval;
    sampleTimer_.expires_at(next);
    error_code ec;
    co_await sampleTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    table_.sample(Clock::now());
    ++samples_;
  }
}

asio::awaitable<void> StreamWatch::acceptScrapes(Listener& l) {
  Error err = co_await acceptEach(
      l, [this] { return !closed_; }, [this](tcp::socket sock) { startScrape(std::move(sock)); });
  if (err && settings_.onFailure) settings_.onFailure(err.message());
}

void StreamWatch::startScrape(tcp::socket sock) {
  // At the bound the connection idle longest gives way: a storm of connections that sit idle,
  // send half a head or never read closes its own oldest, never a probe that has just connected.
  // Its coroutine sees its read or write fail, and ends.
  ConnectionBound::Id id = nextScrape_++;
  if (std::optional<ConnectionBound::Id> out = bound_.admit(id)) {
    error_code ignored;
    scrapes_.at(*out)->sock.close(ignored);
  }
  auto s = std::make_shared<Scrape>(this, id, std::move(sock));
  // A failure inside (out of memory) ends that connection alone.
  spawn(
      loop_, [&] { return serveScrape(std::move(s)); }, [](const Error&) {});
}

asio::awaitable<void> StreamWatch::serveScrape(std::shared_ptr<Scrape> s) {
  // Each step gets its time; a scraper that sends nothing or takes nothing is closed, and costs
  // the loop nothing meanwhile.
  auto limit = [s](std::chrono::milliseconds d) {
    s->deadline.expires_after(d);
    s->deadline.async_wait([s](error_code ec) {
      if (ec) return;  // a later step's limit took its place
      error_code ignored;
      s->sock.close(ignored);
    });
  };
  beast::flat_buffer buffer(8192);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(8192);
    parser.body_limit(8192);
    limit(settings_.requestTime);
    error_code ec;
    co_await http::async_read(s->sock, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) break;
    bound_.active(s->id);
    const auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    int status = routeStatus(
        std::string_view(req.method_string().data(), req.method_string().size()), target);
    http::response<http::string_body> res(static_cast<http::status>(status), req.version());
    res.keep_alive(req.keep_alive());
    const Route* route = findRoute(target);
    bool rendered = false;
    if (status == 200) {
      res.set(http::field::content_type,
              beast::string_view(route->contentType.data(), route->contentType.size()));
      if (route->resource == Resource::kMetrics || route->resource == Resource::kStatus) {
        rendered = true;
        if (!spareBodies_.empty()) {
          res.body().swap(spareBodies_.back());
          spareBodies_.pop_back();
        }
        if (route->resource == Resource::kMetrics) {
          metricsText_.render(table_, run_, Clock::now(), &res.body());
        } else {
          auto wall =
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
          renderStatusJson(table_, run_, Clock::now(), wall.count(), samples_,
                           queryCount(target, "since"), &res.body());
        }
      } else {
        std::string_view r = staticResource(route->resource);
        res.body().assign(r.data(), r.size());
      }
    } else {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      if (status == 405) res.set(http::field::allow, "GET, HEAD");
      res.body() = status == 405 ? "405 Method Not Allowed\n" : "404 page not found\n";
    }
    for (const auto& [name, value] : kSafetyHeaders) {
      res.set(beast::string_view(name.data(), name.size()),
              beast::string_view(value.data(), value.size()));
    }
    res.prepare_payload();
    limit(settings_.answerTime);
    if (req.method() == http::verb::head) {
      // The head of the GET answer, its Content-Length included, without the body.
      http::response<http::empty_body> head(res.base());
      co_await http::async_write(s->sock, head, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(s->sock, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (rendered && spareBodies_.size() < 16) spareBodies_.push_back(std::move(res.body()));
    if (!ec) bound_.active(s->id);
    if (ec || !res.keep_alive()) break;
  }
  s->deadline.cancel();
  error_code ec;
  s->sock.shutdown(tcp::socket::shutdown_send, ec);
}
