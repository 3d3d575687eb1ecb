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
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "connection_bound.h"
#include "health.h"
#include "metrics.h"

class Monitor {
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
    // with the reason when the metrics listener cannot go on; the program's make the fatal report.
    std::function<void(const std::string& label, const std::string& why)> onStall;
    std::function<void(const std::string&)> onMetricsFailure;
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

  Monitor(boost::asio::io_context& loop, Settings settings);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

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

  // On the loop, from the report's handler: a report for `key` began (its id returned), one of
  // its blocks completed, it ended.
  int reportBegan(const std::string& key);
  void block(int id, const streamData& rec, const BlockFigures& figures);
  void reportEnded(int id);

  // On the loop, at the interrupt's shutdown: no report can come any more, so stall detection
  // ends; the metrics listener and its connections close with the endpoint.
  void endpointClosed();

  // On the loop, at a reload: the streams of the new list (StreamTable::reshape), and a reload
  // taken or a file refused, for the counters.
  void reshape(const std::vector<std::string>& keys, const std::vector<std::optional<size_t>>& from,
               const std::vector<size_t>& numbers);
  void reloaded(bool taken);

 private:
  struct Listener {
    explicit Listener(boost::asio::io_context& ioc) : acceptor(ioc), pause(ioc) {}
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer pause;  // while out of descriptors or memory
  };
  struct Scrape;

  boost::asio::awaitable<void> watchStalls();
  boost::asio::awaitable<void> takeSamples();
  boost::asio::awaitable<void> acceptScrapes(Listener& l);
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
  std::list<Listener> listeners_;  // Asio's acceptors must not move
  int metricsPort_ = 0;
  // Open connections, so that the bound and the shutdown can close them.
  ConnectionBound bound_;
  std::unordered_map<ConnectionBound::Id, Scrape*> scrapes_;
  ConnectionBound::Id nextScrape_ = 0;
  // Answers' bodies given back after their write, each keeping its capacity for the next.
  std::vector<std::string> spareBodies_;
};
