// The stream watch on the progress server's loop: scrapes of the metrics listener on loopback,
// their bounds, and the stall timer, driven by a raw-socket client.
#include "stream_watch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "progress_server.h"
#include "testing.h"
#include "watched.h"

namespace {

using std::chrono::milliseconds;

std::string scrape(int fd, const std::string& method = "GET",
                   const std::string& path = "/metrics") {
  if (!sendAll(fd, method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return "";
  return readResponse(fd);
}

std::string report(const std::string& key) {
  return "POST /progress?stream_key=" + key +
         " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
}

std::string block(int outUs) {
  return chunk("fps=30.00\nbitrate=8000.0kbits/s\nout_time_us=" + std::to_string(outUs) +
               "\nspeed=1x\nprogress=continue\n");
}

// Polls the metrics until `line` shows; the last answer.
std::string scrapeUntil(int port, const std::string& line) {
  std::string got;
  for (int i = 0; i < 500; ++i) {
    int fd = connectTo(port);
    got = scrape(fd);
    ::close(fd);
    if (got.find(line) != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return got;
}

// The headers every answer carries after its type, as the listener writes them.
const std::string kSafety =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src "
    "'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors "
    "'none'\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nReferrer-Policy: "
    "no-referrer\r\n";

TEST(StreamWatch, Answers) {
  Watched w({"secret-key-abcd"});
  int r = connectTo(w.server.port());
  ASSERT_TRUE(sendAll(r, report("secret-key-abcd") + block(1000000)));
  std::string got =
      scrapeUntil(w.port(), "multistream_stream_up{key=\"***********abcd\",stream=\"1\"} 1\n");
  EXPECT_NE(got.find("multistream_stream_up{key=\"***********abcd\",stream=\"1\"} 1\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
                      "charset=utf-8\r\n" +
                          kSafety + "Content-Length: ",
                      0),
            0u)
      << got;
  EXPECT_NE(got.find("multistream_build_info{version=\"9.9.9\"} 1\n"), std::string::npos);

  // Kept alive: a second request on the same connection, then a HEAD with the same head.
  int fd = connectTo(w.port());
  std::string first = scrape(fd);
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK", 0), 0u);
  ASSERT_TRUE(sendAll(fd, "HEAD /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string headOnly;
  for (char c; headOnly.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1;)
    headOnly += c;
  // The GET's head, but for the length, whose digits the figures of the moment may change.
  auto upToLength = [](const std::string& h) { return h.substr(0, h.find("Content-Length: ")); };
  EXPECT_EQ(upToLength(headOnly), upToLength(first)) << headOnly;
  EXPECT_NE(headOnly.find("Content-Length: "), std::string::npos) << headOnly;
  const struct {
    const char* method;
    const char* path;
    std::string want;
  } cases[] = {
      {"POST", "/metrics",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: GET, "
       "HEAD\r\n" +
           kSafety + "Content-Length: 23\r\n\r\n405 Method Not Allowed\n"},
      {"GET", "/progress",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n" + kSafety +
           "Content-Length: 19\r\n\r\n404 page not found\n"},
      {"DELETE", "/",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: GET, "
       "HEAD\r\n" +
           kSafety + "Content-Length: 23\r\n\r\n405 Method Not Allowed\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrape(fd, c.method, c.path), c.want) << c.method;
  ::close(fd);
  ::close(r);
}

// A scraper that sends half a request, and one that asks and never reads, hold neither the
// reports nor the other scrapes; the first is closed once its time is up.
TEST(StreamWatch, StalledScrapersHoldNothing) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("key-number-" + std::to_string(i));
  Watched w(keys, 0, milliseconds(300));
  int half = connectTo(w.port());
  ASSERT_TRUE(sendAll(half, "GET /metr"));
  int unread = connectTo(w.port());
  int small = 4096;
  ::setsockopt(unread, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  for (int i = 0; i < 50; ++i) sendAll(unread, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");

  int r = connectTo(w.server.port());
  ASSERT_TRUE(sendAll(r, report("key-number-7")));
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(sendAll(r, block(i * 1000000)));
    std::string line = "multistream_stream_blocks_total{key=\"********er-7\",stream=\"8\"} " +
                       std::to_string(i) + "\n";
    EXPECT_NE(scrapeUntil(w.port(), line).find(line), std::string::npos) << i;
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedByPeer(half));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(half);
  ::close(unread);
  ::close(r);
}

// At the bound, the connection idle longest gives way to the new one, which is answered; the
// others go on being answered.
TEST(StreamWatch, IdleLongestGivesWayAtTheBound) {
  Watched w({"a-key"});
  std::vector<int> held;
  for (size_t i = 0; i < StreamWatch::kMaxConnections; ++i) {
    held.push_back(connectTo(w.port()));
    // Answered, so that it is known to be served, and then kept open.
    ASSERT_EQ(scrape(held.back()).rfind("HTTP/1.1 200 OK", 0), 0u) << i;
  }
  // The first is the one idle longest once the second has asked again.
  ASSERT_EQ(scrape(held[0]).rfind("HTTP/1.1 200 OK", 0), 0u);
  int extra = connectTo(w.port());
  EXPECT_EQ(scrape(extra).rfind("HTTP/1.1 200 OK", 0), 0u) << "one past the bound";
  EXPECT_TRUE(closedByPeer(held[1])) << "the one idle longest";
  EXPECT_EQ(scrape(held[0]).rfind("HTTP/1.1 200 OK", 0), 0u) << "one that asked again";
  EXPECT_EQ(scrape(held[3]).rfind("HTTP/1.1 200 OK", 0), 0u) << "those held still answered";
  ::close(extra);
  for (int fd : held) ::close(fd);
}

// The stall timer: an encoder that never reports is reported once, within a second of the
// window's end; a shutdown stops the detection.
TEST(StreamWatch, StallFoundAndStoppedByShutdown) {
  auto start = std::chrono::steady_clock::now();
  {
    Watched w({"never-reports-abcd"}, 1);
    while (w.stallsSoFar().empty() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      std::this_thread::sleep_for(milliseconds(20));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(w.stallsSoFar(),
              std::vector<std::string>{"**************abcd: no progress for 1 s (no report since "
                                       "it started)"});
  }
  ProgressServer server{[](const streamData&) {}};
  ASSERT_EQ(server.listen(0).message(), "");
  bool stalled = false;
  StreamWatch m(server.loop(), StreamWatch::Settings{
                                   {"k"},
                                   1,
                                   std::nullopt,
                                   "1",
                                   [&](const std::string&, const std::string&) { stalled = true; },
                                   {}});
  m.start();
  server.watchWith(m.reportEvents());
  m.encoderStarted(0);
  std::thread serving([&] { EXPECT_EQ(server.serve().message(), ""); });
  EXPECT_EQ(server.shutdown().get().message(), "");
  serving.join();
  EXPECT_FALSE(stalled);
}

// The end closes a scrape connection kept alive after its answer at once, long before its head
// time would (a scraper holding one open never holds the run's end).
TEST(StreamWatch, EndClosesKeptScrapes) {
  auto w = std::make_unique<Watched>(std::vector<std::string>{"a-key"});
  int fd = connectTo(w->port());
  ASSERT_EQ(scrape(fd).rfind("HTTP/1.1 200 OK", 0), 0u);
  timeval wait{3, 0};  // shorter than the head time, past which it would be closed anyway
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  auto start = std::chrono::steady_clock::now();
  std::thread ending([&] { w.reset(); });
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the kept connection was not closed at the end";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ::close(fd);  // lets an end that kept it go on
  ending.join();
}

// A window far past any run (stall_seconds: 10000000000, some 317 years) still never stalls a
// stream that has just started: the clock's arithmetic must not overflow into a window in the
// past.
TEST(StreamWatch, HugeStallWindowNeverFires) {
  Watched w({"never-reports-abcd"}, 10'000'000'000);
  std::this_thread::sleep_for(milliseconds(2500));  // the timer has ticked twice
  EXPECT_EQ(w.stallsSoFar(), std::vector<std::string>{});
}

}  // namespace
