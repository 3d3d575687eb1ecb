// What watches the streams, on the progress endpoint's loop: the table of streams that the
// encoders' starts and ends and their reports feed, the stall timer, the history's sampling, and
// the metrics listener with the status page.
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
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "connection_bound.h"
#include "health.h"
#include "listener.h"
#include "metrics.h"
#include "report_events.h"

class StreamWatch {
 public:
  // The most connections the metrics listener keeps open; past them the one idle longest gives
  // way (ConnectionBound). Prometheus, a probe and a few pages, each browser with up to six
  // connections, fit many times over.
  static constexpr size_t kMaxConnections = 64;
  // How recent an advance keeps a stream up without stall detection, or with a longer window:
  // ffmpeg reports twice a second, so ten seconds without one is already a fault worth showing.
  static constexpr std::chrono::seconds kUpWindow{10};

  struct Settings {
    std::vector<std::string> keys;
    int64_t stallSeconds = 0;              // 0: no stall detection
    std::optional<ListenAddress> metrics;  // none: no metrics listener
    std::string version;
    // Called on the loop with the label and the reason of the first stream found stalled, and
    // with the reason when the watch cannot go on (the metrics listener's accepts, or the stall
    // timer or the history's sampling out of memory); the program's make the fatal report.
    std::function<void(const std::string& label, const std::string& why)> onStall;
    std::function<void(const std::string&)> onFailure;
    std::chrono::milliseconds requestTime = kHeadTime;  // shorter in the tests
    std::chrono::milliseconds answerTime = kAnswerTime;
    size_t maxConnections = kMaxConnections;
    bool reload = false;  // config.yaml is read again when saved: the metrics count the reloads
    // When set, each stalled stream's place and reason go here instead of onStall, and the
    // watch goes on (the program's channel ends that encoder and starts it again); called again
    // each second while the stream still stalls.
    std::function<void(size_t place, const std::string& why)> onStalledPlace = nullptr;
    // Called on the loop at the interrupt's shutdown, after stall detection has ended.
    std::function<void()> onShutdown = nullptr;
    bool restartStreams = false;  // for the metrics: each stream's restarts are shown
  };

  StreamWatch(boost::asio::io_context& loop, Settings settings);
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  // Opens the metrics listener, if the settings have one. On failure returns the reason, and no
  // listener is open.
  Error listen();
  // The port of the metrics listener, after a successful listen() with one: the one the system
  // chose when the settings ask for port 0.
  int metricsPort() const { return metricsPort_; }
  // Puts the stall timer and the metrics listener's accepts on the loop; before the loop runs.
  void start();

  // From any thread: the encoder of the 0-based `place` has just started (the time is taken
  // here, the table updated on the loop).
  void encoderStarted(size_t place);
  // On the loop, where the wait for the encoder ends: it ended.
  void encoderEnded(size_t place);
  // On the loop: the ended encoder of `place` starts again at `at`; it ended for `reason`.
  void restartPlanned(size_t place, const std::string& reason, Clock::time_point at);
  // On the loop: every stream's state.
  const StreamTable& table() const { return table_; }

  // What the progress endpoint tells this watch of its reports (ProgressServer::watchWith): each
  // report's blocks go to the table; at the interrupt's shutdown, when no report can come any
  // more, stall detection ends and the metrics listener and its connections close.
  ReportEvents reportEvents();

  // On the loop, at a reload: the streams of the new list (StreamTable::reshape), and a reload
  // taken or a file refused, for the counters.
  void reshape(const std::vector<std::string>& keys, const std::vector<std::optional<size_t>>& from,
               const std::vector<size_t>& numbers);
  void reloaded(bool taken);

 private:
  struct Scrape;

  void endpointClosed();
  boost::asio::awaitable<void> watchStalls();
  boost::asio::awaitable<void> takeSamples();
  boost::asio::awaitable<void> acceptScrapes(Listener& l);
  // Admits the newly accepted `sock` under the bound and serves it in a coroutine of its own.
  void startScrape(boost::asio::ip::tcp::socket sock);
  boost::asio::awaitable<void> serveScrape(std::shared_ptr<Scrape> s);

  boost::asio::io_context& loop_;
  Settings settings_;
  std::chrono::seconds window_;  // of the stall rule
  RunInfo run_;
  // Only the loop touches the members below.
  StreamTable table_;
  MetricsText metricsText_{table_};
  boost::asio::steady_timer stallTimer_;
  boost::asio::steady_timer sampleTimer_;
  uint64_t samples_ = 0;  // taken so far, into every stream's history
  bool closed_ = false;
  Listeners listeners_;
  int metricsPort_ = 0;
  // Open connections, so that the bound and the shutdown can close them.
  ConnectionBound bound_;
  std::unordered_map<ConnectionBound::Id, Scrape*> scrapes_;
  ConnectionBound::Id nextScrape_ = 0;
  // Answers' bodies given back after their write, each keeping its capacity for the next.
  std::vector<std::string> spareBodies_;
};
