// The metrics listener under a storm, on both systems: a probe is answered beside thousands of
// connections that sit idle or never read, and the page and its JSON are served with their
// headers. The client is the loopback one of the server's tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "progress_server.h"
#include "stream_watch.h"
#include "watched.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// A probe as a kubelet or Prometheus makes it: a new connection, one GET, the whole answer.
// The answer ("" when the connection was closed or reset first) and its time in *took.
std::string probe(int port, const std::string& path, double* took) {
  auto start = steady_clock::now();
  LoopbackClient c(port);
  std::string got = c.ok() && c.send(get(path)) ? c.readResponse() : "";
  *took = std::chrono::duration<double>(steady_clock::now() - start).count();
  return got;
}

// 2,000 connections opened and left idle, then 500 that ask again and again and never read:
// each probe among them is answered whole, /metrics and the page alike.
TEST(MetricsListener, ProbeAnsweredBesideAStorm) {
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back("storm-key-" + std::to_string(i));
  Watched l(keys);
  double took = 0, slowest = 0;
  auto check = [&](const char* when) {
    for (const char* path : {"/metrics", "/status.json", "/"}) {
      std::string got = probe(l.port(), path, &took);
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << when << ", " << path << ": " << got;
      slowest = std::max(slowest, took);
      std::printf("%s, %s: answered in %.3f s\n", when, path, took);
    }
  };
  check("alone");

  std::vector<LoopbackClient> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.emplace_back(l.port());
    ASSERT_TRUE(idle.back().ok()) << i;
  }
  check("beside 2000 idle connections");

  std::vector<LoopbackClient> lazy;
  std::string asks;
  for (int i = 0; i < 20; ++i) asks += get("/metrics");
  for (int i = 0; i < 500; ++i) {
    OwnedSocket s = openClientSocket();
    ASSERT_TRUE(s.ok());
    // A small window, so that the answers fill it and the listener's writes wait.
    int small = 4096;
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small),
                 sizeof small);
    ASSERT_TRUE(connectSocket(s.get(), l.port())) << i;
    lazy.emplace_back(std::move(s));
    // May fail once the listener has closed it to make room; the storm goes on.
    lazy.back().send(asks);
  }
  check("right after 500 lazy readers came beside 2000 idle connections");
  std::this_thread::sleep_for(milliseconds(500));
  check("beside 2000 idle connections and 500 lazy readers");
  EXPECT_LT(slowest, 10.0) << "the slowest probe, in seconds";
  std::printf("slowest probe: %.3f s\n", slowest);
  ::testing::Test::RecordProperty("slowest_probe_ms", static_cast<int>(slowest * 1000));
}

// A connection that sends half a head, and one that asks and never reads, lose their places
// once their time is up, though no new connection needs them.
TEST(MetricsListener, DeadlinesCloseTheIdle) {
  Watched l({"a-key"});
  LoopbackClient half(l.port());
  ASSERT_TRUE(half.send("GET /metr"));
  auto start = steady_clock::now();
  EXPECT_TRUE(half.closedByPeer());
  double waited = std::chrono::duration<double>(steady_clock::now() - start).count();
  EXPECT_GT(waited, 0.8 * std::chrono::duration<double>(kHeadTime).count());
  // A few seconds: a socket that sends nothing gives its place back long before a scraper's
  // next interval, and an idle storm can hold it no longer.
  EXPECT_LT(waited, 10.0) << "seconds until a half-sent head was closed";
}

// Every answer carries the page's safety headers and sets no cookie; the page comes as HTML, a
// HEAD as the GET's head without its body.
TEST(MetricsListener, HeadersOfEveryAnswer) {
  Watched l({"a-secret-key-1234"});
  const struct {
    const char* method;
    const char* path;
    const char* status;
    const char* type;
  } cases[] = {
      {"GET", "/", "200 OK", "text/html; charset=utf-8"},
      {"GET", "/status.js", "200 OK", "text/javascript; charset=utf-8"},
      {"GET", "/status.css", "200 OK", "text/css; charset=utf-8"},
      {"GET", "/status.svg", "200 OK", "image/svg+xml"},
      {"GET", "/status.json", "200 OK", "application/json"},
      {"GET", "/metrics", "200 OK", "text/plain; version=0.0.4; charset=utf-8"},
      {"GET", "/nothing", "404 Not Found", "text/plain; charset=utf-8"},
      {"POST", "/", "405 Method Not Allowed", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    LoopbackClient client(l.port());
    ASSERT_TRUE(client.send(std::string(c.method) + " " + c.path +
                            " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"));
    std::string got = client.readResponse();
    std::string where = std::string(c.method) + " " + c.path + ": " + got.substr(0, 400);
    EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << where;
    EXPECT_NE(got.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos)
        << where;
    EXPECT_NE(got.find("\r\nContent-Security-Policy: default-src 'none'; script-src 'self'; "),
              std::string::npos)
        << where;
    EXPECT_NE(got.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << where;
    EXPECT_EQ(got.find("Set-Cookie"), std::string::npos) << where;
    EXPECT_EQ(got.find("a-secret"), std::string::npos) << where;
    EXPECT_EQ(got.find("key-1234"), std::string::npos) << where;
  }
  LoopbackClient client(l.port());
  ASSERT_TRUE(client.send(get("/")));
  std::string page = client.readResponse();
  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && receiveAll(client.get(), &ch, 1)) head += ch;
  EXPECT_EQ(head, page.substr(0, page.find("\r\n\r\n") + 4));
  EXPECT_NE(page.find("<table id=\"streams\">"), std::string::npos);
}

}  // namespace
