// The progress server's accept and its end, one test body for both systems (POSIX sockets here,
// Asio's completion ports under Wine), driven through the loopback client: a flood of connects
// beside a live report, a kept-alive connection at the shutdown, the end taking the connections
// that wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "loopback.h"

namespace {

// A connection kept alive after its request is idle again: the shutdown closes it and returns,
// and so does serve(), instead of waiting for a request that never comes.
TEST(ProgressServer, ShutdownClosesKeptAliveIdleConnection) {
  Endpoint e;
  LoopbackClient c(e.server.port());
  ASSERT_TRUE(c.ok());
  setReadGuard(c.get(), 10);
  ASSERT_TRUE(c.send(reportHead("k") + chunk("fps=1\nprogress=end\n") + "0\r\n\r\n"));
  EXPECT_EQ(c.readResponse(), kOK);
  ASSERT_EQ(e.waitFor(1), 1u);

  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::thread shutting([&] {
    EXPECT_EQ(e.server.shutdown().get(), "");
    e.serving.join();  // the loop ran out of work: no accept is pending any more
    std::lock_guard<std::mutex> lock(mu);
    returned = true;
    cv.notify_all();
  });
  {
    // A guard against a hang: the shutdown does not wait for the client here.
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return returned; }))
        << "the shutdown or the loop still waits for a connection idle between requests";
  }
  EXPECT_TRUE(c.closedByPeer());
  c = LoopbackClient(OwnedSocket());  // which, were it still counted as busy, ends the wait
  shutting.join();
  EXPECT_EQ(e.serveErr, "");
  EXPECT_EQ(e.got, (std::vector<std::string>{"k|1||"}));
}

// A flood of connects on loopback (bounded: kFloodMax tries or 10 s), faster than the server can
// take them, beside a live report: the report's records keep coming while the flood goes on, and
// a shutdown during the flood stops listening and returns while the flood still goes on.
TEST(ProgressServer, ConnectFloodBesideALiveReport) {
  Endpoint e;
  LoopbackClient report = e.liveReport("live");
  ASSERT_TRUE(report.ok());

#ifdef _WIN32
  constexpr int kFloodMax = 50000;  // a connect under Wine costs about four times as much
#else
  constexpr int kFloodMax = 200000;
#endif
  constexpr int kFlooders = 4;
  std::atomic<int> connects{0};  // tries, refused ones too
  std::atomic<bool> stop{false}, refused{false};
  std::atomic<int> running{kFlooders};
  auto flood = [&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop && connects++ < kFloodMax && std::chrono::steady_clock::now() < until) {
      if (!floodConnect(e.server.port())) refused = true;
    }
    --running;
  };
  std::vector<std::thread> flooders;
  for (int i = 0; i < kFlooders; ++i) flooders.emplace_back(flood);
  while (connects < 200) std::this_thread::yield();

  // Every failure below stops the flood first: its threads must end before the test does.
  auto endFlood = [&] {
    stop = true;
    for (std::thread& t : flooders) t.join();
    flooders.clear();
  };
  for (int i = 1; i <= 20; ++i) {
    if (!report.send(chunk("fps=" + std::to_string(i) + "\nprogress=continue\n")) ||
        e.waitFor(i + 1) != static_cast<size_t>(i + 1)) {
      endFlood();
      FAIL() << "the live report stopped at record " << i << "; the server: " << e.serveErr;
    }
  }
  int atLastRecord = connects;
  EXPECT_FALSE(refused) << "connects refused before the shutdown";
  EXPECT_TRUE(report.send("0\r\n\r\n"));
  EXPECT_EQ(report.readResponse(), kOK);
  report = LoopbackClient(OwnedSocket());

  int atShutdown = connects;
  EXPECT_EQ(e.server.shutdown().get(), "");
  int atReturn = connects;
  // Once shutdown() has returned, nothing listens any more.
  EXPECT_FALSE(LoopbackClient(e.server.port()).ok()) << "still listening after the shutdown";
  while (connects <= atReturn && running > 0) std::this_thread::yield();
  endFlood();
  int total = connects;
  EXPECT_LT(atLastRecord, total) << "the records came only once the flood had ended";
  EXPECT_LT(atReturn, total) << "shutdown() returned only once the flood had ended";
  EXPECT_LT(atReturn - atShutdown, kFloodMax / 2);
  e.serving.join();
  EXPECT_EQ(e.serveErr, "");
  EXPECT_EQ(e.got.size(), 21u);
}

// The end of a run takes the connections still waiting to be accepted: reports sent in full by
// clients that closed at once are all read before the end's result comes. The end is asked for
// before the loop first runs, so that every connection is still waiting when the end must take it.
TEST(ProgressServer, ReadLastReportsTakesWaitingConnections) {
  std::atomic<int> got{0};
  ProgressServer server([&](const streamData&) { ++got; });
  ASSERT_EQ(server.listen(0), "");
  constexpr int kClients = 5;
  for (int i = 0; i < kClients; ++i) {
    LoopbackClient c(server.port(), i % 2 ? AF_INET6 : AF_INET);
    if (!c.ok() && i % 2) c = LoopbackClient(server.port());  // no ::1 here
    ASSERT_TRUE(c.ok()) << i;
    ASSERT_TRUE(
        c.send(reportHead("k" + std::to_string(i)) + chunk("progress=end\n") + "0\r\n\r\n"));
  }
  std::future<void> last =
      server.readLastReports(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  std::string serveErr = "<not ended>";
  std::thread serving([&] { serveErr = server.serve(); });
  last.wait();
  EXPECT_EQ(got, kClients) << "the end came before the waiting reports were read";
  serving.join();  // the end done and nothing left open: the loop has ended by itself
  EXPECT_EQ(serveErr, "");
}

}  // namespace
