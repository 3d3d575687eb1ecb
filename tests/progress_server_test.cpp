// The progress server on a free loopback port, driven by the loopback client: one test body for
// both systems (POSIX sockets here, Asio's completion ports under Wine). What only one system can
// show is in progress_server_posix_test.cpp and win/progress_server_win_test.cpp.
#include "progress_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display.h"
#include "endpoint.h"
#include "frame_queue.h"
#include "loopback.h"
#include "progress.h"

namespace {

TEST(ProgressServer, ChunkedBodyInSmallPieces) {
  const std::string report =
      "frame=1\nfps=25.00\nbitrate=7999.9kbits/s\nspeed=1.01x\nprogress=continue\n"
      "frame=2\r\nfps=25.01\r\nprogress=continue\r\nspeed=0.99x\nprogress=end\n";
  for (const char* method : {"POST", "PUT", "GET", "BREW"}) {
    Endpoint e;
    NativeSocket fd = connectTo(e.server.port());
    ASSERT_NE(fd, kNoSocket);
    ASSERT_TRUE(sendAll(fd, reportHead("key", method)));
    // Pieces of 3 bytes, each in its own chunk: no chunk lines up with a line.
    for (size_t i = 0; i < report.size(); i += 3) sendAll(fd, chunk(report.substr(i, 3)));
    ASSERT_TRUE(sendAll(fd, "0\r\n\r\n"));
    EXPECT_EQ(readResponse(fd), kOK) << method;
    closeSocket(fd);
    EXPECT_EQ(e.finish(), (std::vector<std::string>{"key|25.00|7999.9kbits/s|1.01x",
                                                    "key|25.01|7999.9kbits/s|1.01x",
                                                    "key|25.01|7999.9kbits/s|0.99x"}))
        << method;
  }
}

TEST(ProgressServer, ContentLengthBodyAndExpectContinue) {
  Endpoint e;
  NativeSocket fd = connectTo(e.server.port());
  ASSERT_NE(fd, kNoSocket);
  std::string body = "fps=9\nprogress=end\n";
  ASSERT_TRUE(sendAll(fd,
                      "POST /progress?stream_key=k HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                      "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_EQ(readResponse(fd), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(sendAll(fd, body));
  EXPECT_EQ(readResponse(fd), kOK);
  closeSocket(fd);
  EXPECT_EQ(e.finish(), (std::vector<std::string>{"k|9||"}));
}

TEST(ProgressServer, PlainGetGetsEmptyOK) {
  Endpoint e;
  for (int family : {AF_INET, AF_INET6}) {
    NativeSocket fd = connectTo(e.server.port(), family);
    ASSERT_NE(fd, kNoSocket) << family;
    ASSERT_TRUE(sendAll(fd, "GET /progress HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(readResponse(fd), kOK) << family;
    // The connection stays open for another request.
    ASSERT_TRUE(sendAll(fd, "GET /progress?stream_key=k HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(readResponse(fd), kOK) << family;
    closeSocket(fd);
  }
  EXPECT_EQ(e.finish(), std::vector<std::string>{});
}

TEST(ProgressServer, OtherPathsNotFound) {
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 19\r\n\r\n404 page not found\n";
  static const struct {
    const char* request;
    const char* want;  // "close" when the connection cannot carry another request
  } cases[] = {
      {"GET /progress/ HTTP/1.1\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\n\r\n", ""},
      {"GET /progress2?stream_key=k HTTP/1.1\r\n\r\n", ""},
      {"GET /Progress HTTP/1.1\r\n\r\n", ""},
      {"GET /%70rogress HTTP/1.1\r\n\r\n", ""},
      {"GET /progress/../progress HTTP/1.1\r\n\r\n", ""},
      {"GET //progress HTTP/1.1\r\n\r\n", ""},
      // The body is never read: the answer comes while the client still owes all of it.
      {"POST /other HTTP/1.1\r\nContent-Length: 100\r\n\r\n", "close"},
      {"POST /other HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nfps", "close"},
  };
  Endpoint e;
  for (const auto& c : cases) {
    NativeSocket fd = connectTo(e.server.port());
    ASSERT_NE(fd, kNoSocket);
    ASSERT_TRUE(sendAll(fd, c.request));
    std::string want = notFound;
    if (std::string_view(c.want) == "close")
      want.insert(want.find("Content-Length"), "Connection: close\r\n");
    EXPECT_EQ(readResponse(fd), want) << c.request;
    closeSocket(fd);
  }
  EXPECT_EQ(e.finish(), std::vector<std::string>{});
}

TEST(ProgressServer, OverLongLineEndsTheRequest) {
  // The request ends on our side for a fault of its own, before the body's end or with the whole
  // body read: the connection carries no further request either way.
  static const struct {
    const char* name;
    std::string rest;
  } cases[] = {
      {"body not ended", chunk(std::string(70000, 'x') + "\n") + chunk("fps=2\nprogress=end\n")},
      {"body ended", chunk(std::string(65600, 'x') + "\n") + "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Endpoint e;
    NativeSocket fd = connectTo(e.server.port());
    ASSERT_NE(fd, kNoSocket);
    ASSERT_TRUE(sendAll(fd, reportHead("k") + chunk("fps=1\nprogress=continue\n")));
    ASSERT_EQ(e.waitFor(1), 1u);
    ASSERT_TRUE(sendAll(fd, c.rest));
    EXPECT_EQ(readResponse(fd), kBadRequest) << c.name;
    EXPECT_TRUE(closedByPeer(fd)) << c.name;
    closeSocket(fd);
    EXPECT_EQ(e.finish(), (std::vector<std::string>{"k|1||"})) << c.name;
  }
}

// A body the parser cannot take ends its request with a 400; what came before it counts.
TEST(ProgressServer, BadChunkAnswered400) {
  static const struct {
    const char* name;
    const char* rest;  // after a first chunk that holds a whole block
  } cases[] = {
      {"chunk size not hexadecimal", "zz\r\nfps=2\r\n"},
      {"chunk longer than its size", "3\r\nfps=2\nprogress=continue\n\r\n"},
  };
  for (const auto& c : cases) {
    Endpoint e;
    NativeSocket fd = connectTo(e.server.port());
    ASSERT_NE(fd, kNoSocket) << c.name;
    ASSERT_TRUE(sendAll(fd, reportHead("k") + chunk("fps=1\nprogress=continue\n") + c.rest));
    EXPECT_EQ(readResponse(fd), kBadRequest) << c.name;
    EXPECT_TRUE(closedByPeer(fd)) << c.name;
    closeSocket(fd);
    EXPECT_EQ(e.finish(), (std::vector<std::string>{"k|1||"})) << c.name;
  }
}

// Once the end is done (here at its deadline, with a report still open), that report's next
// record ends its reading: it is answered at that marker, though the client still owes the rest
// of the body, and nothing more is shown.
TEST(ProgressServer, AfterTheEndTheReadingEnds) {
  Endpoint e;
  NativeSocket fd = connectTo(e.server.port());
  ASSERT_NE(fd, kNoSocket);
  setReadGuard(fd, 10);
  ASSERT_TRUE(sendAll(fd, reportHead("k") + chunk("fps=1\nprogress=continue\n")));
  ASSERT_EQ(e.waitFor(1), 1u);
  e.server.readLastReports(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))
      .wait();
  ASSERT_TRUE(sendAll(fd, chunk("fps=2\nprogress=continue\nfps=3\nprogress=continue\n")));
  EXPECT_EQ(readResponse(fd), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(closedByPeer(fd));
  closeSocket(fd);
  e.serving.join();  // nothing left to serve: the loop has ended by itself
  EXPECT_EQ(e.serveErr, "");
  EXPECT_EQ(e.records(), (std::vector<std::string>{"k|1||"}));
}

// The end waits for a report still being read: its result comes only once the report has ended,
// its last record shown, well before the deadline.
TEST(ProgressServer, ReadLastReportsWaitsForAnOpenReport) {
  Endpoint e;
  NativeSocket fd = connectTo(e.server.port());
  ASSERT_NE(fd, kNoSocket);
  ASSERT_TRUE(sendAll(fd, reportHead("k") + chunk("fps=1\nprogress=continue\n")));
  ASSERT_EQ(e.waitFor(1), 1u);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::future<void> end = e.server.readLastReports(deadline);
  EXPECT_EQ(end.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the end did not wait for the open report";
  ASSERT_TRUE(sendAll(fd, chunk("fps=2\nprogress=end\n") + "0\r\n\r\n"));
  EXPECT_EQ(readResponse(fd), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  closeSocket(fd);
  end.wait();
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(e.records(), (std::vector<std::string>{"k|1||", "k|2||"}));
  e.serving.join();  // nothing left to serve: the loop has ended by itself
  EXPECT_EQ(e.serveErr, "");
}

// A screen whose write does not return holds no report: with the screen's writer held, a report
// is read to its end and answered, and once the screen takes output again its last frame shows
// the report's last record.
TEST(ProgressServer, HeldScreenHoldsNoReport) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  std::vector<std::string> written;
  FrameQueue frames;
  std::thread writer([&] {
    writeFrames(frames, [&](std::string_view f) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return !held; });
      written.emplace_back(f);
    });
  });
  Printer printer({"held"}, false, [&](std::string_view f) { frames.put(f); });
  ProgressServer server([&](const streamData& d) { printer.print(d); });
  ASSERT_EQ(server.listen(0).message(), "");
  std::string serveErr = "<not ended>";
  std::thread serving([&] { serveErr = server.serve().message(); });
  NativeSocket fd = connectTo(server.port());
  ASSERT_NE(fd, kNoSocket);
  setReadGuard(fd, 10);
  ASSERT_TRUE(sendAll(fd, reportHead("held") + chunk("fps=1\nprogress=continue\n") +
                              chunk("fps=2\nprogress=continue\n") + chunk("fps=3\nprogress=end\n") +
                              "0\r\n\r\n"));
  EXPECT_EQ(readResponse(fd), kOK) << "the report waited for the screen";
  closeSocket(fd);
  {
    std::lock_guard<std::mutex> lock(mu);
    held = false;
    cv.notify_all();
  }
  EXPECT_EQ(server.shutdown().get().message(), "");
  serving.join();
  EXPECT_EQ(serveErr, "");
  frames.close();
  writer.join();
  ASSERT_FALSE(written.empty());
  // The last write may hold several frames: the last of them.
  const std::string& last = written.back();
  EXPECT_EQ(last.substr(last.rfind("\033[H")), "\033[H\033[2J****: fps: 3, bitrate: , speed: \n");
}

TEST(ProgressServer, SecondRequestStartsEmpty) {
  Endpoint e;
  for (const char* body :
       {"fps=30\nbitrate=8000kbits/s\nspeed=1x\nprogress=continue\n", "speed=2x\nprogress=end\n"}) {
    NativeSocket fd = connectTo(e.server.port());
    ASSERT_NE(fd, kNoSocket);
    ASSERT_TRUE(sendAll(fd, reportHead("same") + chunk(body) + "0\r\n\r\n"));
    EXPECT_EQ(readResponse(fd), kOK);
    closeSocket(fd);
  }
  EXPECT_EQ(e.finish(), (std::vector<std::string>{"same|30|8000kbits/s|1x", "same|||2x"}));
}

// The absolute form is a request for its path: HTTP/1.1 servers must accept it.
TEST(ProgressServer, AbsoluteFormTarget) {
  Endpoint e;
  const std::string host = "http://localhost:" + std::to_string(e.server.port());
  static const struct {
    const char* name;
    std::string target;
    const char* status;
  } cases[] = {
      {"absolute", host + "/progress?stream_key=abs", "200"},
      {"absolute, no query", host + "/progress", "200"},
      {"absolute, other path", host + "/progress/?stream_key=abs", "404"},
      {"absolute, no path", host + "?stream_key=abs", "404"},
  };
  for (const auto& c : cases) {
    NativeSocket fd = connectTo(e.server.port());
    ASSERT_NE(fd, kNoSocket) << c.name;
    ASSERT_TRUE(sendAll(fd, "POST " + c.target +
                                " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 19\r\n\r\n" +
                                "fps=7\nprogress=end\n"));
    EXPECT_EQ(readResponse(fd).substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.name;
    closeSocket(fd);
  }
  EXPECT_EQ(e.finish(), (std::vector<std::string>{"abs|7||", "|7||"}));
}

// The graceful shutdown: listening stops, idle connections close, a request being handled goes
// on to its end, and only then does shutdown() return.
TEST(ProgressServer, GracefulShutdown) {
  Endpoint e;
  NativeSocket idle = connectTo(e.server.port());
  NativeSocket busy = connectTo(e.server.port());
  ASSERT_NE(idle, kNoSocket);
  ASSERT_NE(busy, kNoSocket);
  ASSERT_TRUE(sendAll(busy, reportHead("k") + chunk("fps=1\nprogress=continue\n")));
  ASSERT_EQ(e.waitFor(1), 1u);

  std::atomic<bool> done{false};
  std::string err = "<not returned>";
  std::thread shutting([&] {
    err = e.server.shutdown().get().message();
    done = true;
  });
  EXPECT_TRUE(closedByPeer(idle));
  closeSocket(idle);
  // shutdown() closes the listeners before the idle connections.
  EXPECT_EQ(connectTo(e.server.port()), -1);
  EXPECT_EQ(connectTo(e.server.port(), AF_INET6), -1);
  EXPECT_FALSE(done);

  ASSERT_TRUE(sendAll(busy, chunk("fps=2\nprogress=end\n") + "0\r\n\r\n"));
  EXPECT_EQ(readResponse(busy),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  closeSocket(busy);
  shutting.join();
  EXPECT_EQ(err, "");
  e.serving.join();
  EXPECT_EQ(e.serveErr, "");
  EXPECT_EQ(e.got, (std::vector<std::string>{"k|1||", "k|2||"}));
}

// Many reports end at once while the run's end and a shutdown are asked for from two other
// threads: every report is read to its end and answered, both results come, and only the loop
// moves the end (the TSan build checks this).
TEST(ProgressServer, ReportsEndAtOnceAsTheRunEnds) {
  for (int round = 0; round < 4; ++round) {
    Endpoint e;
    constexpr int kConns = 64;
    std::vector<int> fds;
    for (int i = 0; i < kConns; ++i) {
      NativeSocket fd = connectTo(e.server.port());
      ASSERT_NE(fd, kNoSocket) << i;
      ASSERT_TRUE(
          sendAll(fd, reportHead("k" + std::to_string(i)) + chunk("fps=1\nprogress=continue\n")));
      fds.push_back(fd);
    }
    ASSERT_EQ(e.waitFor(kConns), static_cast<size_t>(kConns)) << round;
    std::future<void> last;
    std::future<Error> shut;
    std::thread ending([&] {
      last = e.server.readLastReports(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    });
    std::thread interrupting([&] { shut = e.server.shutdown(); });
    // Both asked for while every report is still open, so that the loop cannot have ended first.
    ending.join();
    interrupting.join();
    for (int fd : fds) ASSERT_TRUE(sendAll(fd, chunk("fps=2\nprogress=end\n") + "0\r\n\r\n"));
    for (int fd : fds) {
      EXPECT_EQ(readResponse(fd).substr(0, 15), "HTTP/1.1 200 OK") << round;
      closeSocket(fd);
    }
    last.wait();
    EXPECT_EQ(shut.get().message(), "") << round;
    e.serving.join();
    EXPECT_EQ(e.serveErr, "") << round;
    EXPECT_EQ(e.records().size(), 2u * kConns) << round;
  }
}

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
    EXPECT_EQ(e.server.shutdown().get().message(), "");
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
  EXPECT_EQ(e.server.shutdown().get().message(), "");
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
  ASSERT_EQ(server.listen(0).message(), "");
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
  std::thread serving([&] { serveErr = server.serve().message(); });
  last.wait();
  EXPECT_EQ(got, kClients) << "the end came before the waiting reports were read";
  serving.join();  // the end done and nothing left open: the loop has ended by itself
  EXPECT_EQ(serveErr, "");
}

}  // namespace
