// The progress server as the server tests of both systems drive it: on a free loopback port,
// its loop on a thread of its own, every record it shows noted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "progress_server.h"

// A record as one text, so that whole lists compare and print at once.
inline std::string show(const streamData& d) {
  return d.streamKey + "|" + d.fps + "|" + d.bitrate + "|" + d.speed;
}

// A server on a free loopback port, its loop on a thread of its own, every record it shows noted;
// shut down at the end.
struct Endpoint {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  ProgressServer server{[this](const streamData& d) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(show(d));
    cv.notify_all();
  }};
  std::string serveErr = "<not ended>";
  std::thread serving;

  Endpoint() {
    EXPECT_EQ(server.listen(0).message(), "");
    serving = std::thread([this] { serveErr = server.serve().message(); });
  }
  ~Endpoint() {
    if (serving.joinable()) finish();
  }

  // Waits until n records have arrived (a guard of 60 s against a hang); returns how many did.
  size_t waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() >= n; });
    return got.size();
  }

  // A report of `key` under way: connected, its head and a first block sent and that block's
  // record shown. Not ok() when any of that failed.
  LoopbackClient liveReport(const std::string& key) {
    size_t before = records().size();
    LoopbackClient c(server.port());
    if (!c.send(reportHead(key) + chunk("fps=0\nprogress=continue\n")) ||
        waitFor(before + 1) != before + 1)
      return LoopbackClient(OwnedSocket());
    return c;
  }

  // The records shown so far.
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }

  // Shuts the server down and waits for its loop to end; every record sent by then was shown.
  std::vector<std::string> finish() {
    EXPECT_EQ(server.shutdown().get().message(), "");
    serving.join();
    EXPECT_EQ(serveErr, "");
    return got;
  }
};
