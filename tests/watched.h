// The progress server with a stream watch on its loop, for the tests of the metrics listener and
// the stall timer on both systems: the listener on a free loopback port, every encoder started, the
// loop on a thread of its own, shut down at the end; records dropped, stall messages kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "progress_server.h"
#include "stream_watch.h"

struct Watched {
  ProgressServer server{[](const streamData&) {}};
  std::optional<StreamWatch> watch;
  std::mutex mu;
  std::vector<std::string> stalls;
  std::thread serving;

  explicit Watched(std::vector<std::string> keys, int64_t stallSeconds = 0,
                   std::chrono::milliseconds requestTime = kHeadTime) {
    EXPECT_EQ(server.listen(0).message(), "");
    StreamWatch::Settings s{keys,
                            stallSeconds,
                            ListenAddress{"127.0.0.1", 0},
                            "9.9.9",
                            [this](const std::string& label, const std::string& why) {
                              std::lock_guard<std::mutex> lock(mu);
                              stalls.push_back(label + ": " + why);
                            },
                            [](const std::string& why) { ADD_FAILURE() << why; }};
    s.requestTime = requestTime;
    watch.emplace(server.loop(), s);
    EXPECT_EQ(watch->listen().message(), "");
    watch->start();
    server.watchWith(watch->reportEvents());
    for (size_t p = 0; p < keys.size(); ++p) watch->encoderStarted(p);
    serving = std::thread([this] { EXPECT_EQ(server.serve().message(), ""); });
  }
  ~Watched() {
    EXPECT_EQ(server.shutdown().get().message(), "");
    serving.join();
  }
  // The metrics listener's port.
  int port() const { return watch->metricsPort(); }
  std::vector<std::string> stallsSoFar() {
    std::lock_guard<std::mutex> lock(mu);
    return stalls;
  }
};
