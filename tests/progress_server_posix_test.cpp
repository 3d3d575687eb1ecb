// The progress server as only POSIX shows it: its descriptors, the backlog (TCP_INFO), a shortage
// of descriptors (rlimits), loopback only, and the reads and writes of raw sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "display.h"
#include "endpoint.h"
#include "frame_queue.h"
#include "progress.h"
#include "progress_server.h"
#include "testing.h"

namespace {

TEST(ProgressServer, HundredConnectionsAtOnce) {
  Endpoint e;
  const int n = 100;
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(e.server.port());
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(sendAll(fd, reportHead("k" + std::to_string(i)) +
                                chunk("fps=" + std::to_string(i) + "\n") +
                                chunk("progress=continue\n")));
    fds.push_back(fd);
  }
  // Every report is being read while all of them are still open.
  EXPECT_EQ(e.waitFor(n), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(sendAll(fds[i], chunk("progress=end\n") + "0\r\n\r\n"));
    EXPECT_EQ(readResponse(fds[i]), kOK) << i;
    ::close(fds[i]);
  }
  std::vector<std::string> got = e.finish();
  ASSERT_EQ(got.size(), 2u * n);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int i = 0; i < n; ++i) {
    want.push_back("k" + std::to_string(i) + "|" + std::to_string(i) + "||");
    want.push_back(want.back());
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Reads until the peer ends the connection: true at end of file or a reset, false when the
// shortened read guard gives up first.
bool readsToClose(int fd) {
  setReadGuard(fd, 10);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

// Sends what the peer takes; stops quietly when it closes or resets the connection.
void sendUntilRefused(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A request head the parser cannot take is answered before the connection closes.
TEST(ProgressServer, BadRequestHeadAnswered) {
  const std::string tooLong =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\nContent-Length: 36\r\n\r\n"
      "431 Request Header Fields Too Large\n";
  const std::string& bad = kBadRequest;
  static const struct {
    const char* name;
    std::string request;
    const std::string& want;
  } cases[] = {
      {"long key", "POST /progress?stream_key=" + std::string(10000, 'k') + " HTTP/1.1\r\n\r\n",
       tooLong},
      {"long header", "POST /progress HTTP/1.1\r\nX-Pad: " + std::string(10000, 'p') + "\r\n\r\n",
       tooLong},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), bad},
      {"bad length", "POST /progress HTTP/1.1\r\nContent-Length: x\r\n\r\n", bad},
  };
  Endpoint e;
  for (const auto& c : cases) {
    int fd = connectTo(e.server.port());
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(sendAll(fd, c.request));
    EXPECT_EQ(readResponse(fd), c.want) << c.name;
    EXPECT_TRUE(readsToClose(fd)) << c.name;
    ::close(fd);
  }
  EXPECT_EQ(e.finish(), std::vector<std::string>{});
}

// What is not body is held until parsed, within a bound: a connection that sends an endless
// chunk line or trailer is ended, and a report on another connection goes on meanwhile.
TEST(ProgressServer, ConnectionMemoryBounded) {
  const size_t past = 2 * ProgressServer::kMaxConnectionBuffer;
  static const struct {
    const char* name;
    std::string send;
  } cases[] = {
      {"chunk extension", "1;" + std::string(past, 'a')},
      {"trailer", chunk("fps=1\n") + "0\r\nX-Trailer: " + std::string(past, 't')},
      {"chunk size", std::string(past, '0')},
  };
  Endpoint e;
  int other = connectTo(e.server.port());
  ASSERT_GE(other, 0);
  ASSERT_TRUE(sendAll(other, reportHead("other")));
  size_t records = 0;
  for (const auto& c : cases) {
    int fd = connectTo(e.server.port());
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(sendAll(fd, reportHead("big")));
    sendUntilRefused(fd, c.send);
    EXPECT_TRUE(readsToClose(fd)) << c.name;
    ::close(fd);
    ASSERT_TRUE(sendAll(other, chunk("progress=continue\n")));
    EXPECT_EQ(e.waitFor(++records), records) << c.name;
  }
  ASSERT_TRUE(sendAll(other, "0\r\n\r\n"));
  EXPECT_EQ(readResponse(other), kOK);
  ::close(other);
  std::vector<std::string> got = e.finish();
  EXPECT_EQ(std::count(got.begin(), got.end(), "other|||"), 3) << got.size();
}

// A connection whose request head is incomplete is idle: the shutdown closes it instead of
// waiting for the rest.
TEST(ProgressServer, ShutdownClosesHalfSentHead) {
  static const struct {
    const char* name;
    const char* sent;
  } cases[] = {
      {"half a request line", "POST /progress?stream_key=k HT"},
      {"no blank line", "POST /progress?stream_key=k HTTP/1.1\r\nHost: localhost\r\n"},
  };
  for (const auto& c : cases) {
    Endpoint e;
    int fd = connectTo(e.server.port());
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(sendAll(fd, c.sent));
    // Gives the server the time to read what was sent, so the case does not pass by luck.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string err = "<not returned>";
    std::thread shutting([&] { err = e.server.shutdown().get().message(); });
    EXPECT_TRUE(readsToClose(fd)) << c.name;
    ::close(fd);
    shutting.join();
    EXPECT_EQ(err, "") << c.name;
    e.serving.join();
    EXPECT_EQ(e.got, std::vector<std::string>{}) << c.name;
  }
}

TEST(ProgressServer, ListenErrors) {
  ProgressServer first([](const streamData&) {});
  ASSERT_EQ(first.listen(0).message(), "");
  int port = first.port();
  ASSERT_GT(port, 0);
  static const struct {
    int64_t port;
    std::string want;
  } cases[] = {
      {port, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use"},
      {-1, "listen tcp port -1: invalid port (not in 0-65535)"},
      {65536, "listen tcp port 65536: invalid port (not in 0-65535)"},
      {1LL << 32, "listen tcp port 4294967296: invalid port (not in 0-65535)"},
  };
  for (const auto& c : cases) {
    ProgressServer second([](const streamData&) {});
    EXPECT_EQ(second.listen(c.port).message(), c.want) << c.port;
  }
}

// Only loopback: the port does not answer on the machine's other addresses.
TEST(ProgressServer, LoopbackOnly) {
  Endpoint e;
  ifaddrs* all = nullptr;
  ASSERT_EQ(::getifaddrs(&all), 0);
  int tried = 0;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    sockaddr_in a = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    a.sin_port = htons(static_cast<uint16_t>(e.server.port()));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i->ifa_name;
    ::close(fd);
    ++tried;
  }
  ::freeifaddrs(all);
  if (tried == 0) GTEST_SKIP() << "no address but loopback";
}

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] != '.') fds.insert(std::atoi(ent->d_name));
  }
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

// Every descriptor the server opens is close-on-exec, listening and accepted sockets included.
TEST(ProgressServer, DescriptorsCloseOnExec) {
  std::set<int> before = openDescriptors();
  Endpoint e;
  int fd = connectTo(e.server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, reportHead("k") + chunk("progress=continue\n")));
  ASSERT_EQ(e.waitFor(1), 1u);
  int checked = 0;
  for (int n : openDescriptors()) {
    if (before.count(n)) continue;
    int flags = ::fcntl(n, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << n;
    ++checked;
  }
  EXPECT_GE(checked, 4) << "two listeners, the accepted socket and our client at least";
  ASSERT_TRUE(sendAll(fd, "0\r\n\r\n"));
  EXPECT_EQ(readResponse(fd), kOK);
  ::close(fd);
}

// A fault of the request found only once its body has been read to the end (the over-long line
// is the body's last byte) still ends the connection: no further request is read from it.
TEST(ProgressServer, FaultFoundAtTheBodysEndClosesTheConnection) {
  Endpoint e;
  int fd = connectTo(e.server.port());
  ASSERT_GE(fd, 0);
  // The close comes at once; a connection left open would hold the test for the whole guard.
  setReadGuard(fd, 10);
  std::string body =
      "fps=1\nprogress=continue\n" + std::string(LineReader::kMaxReportLine + 1, 'x');
  ASSERT_TRUE(sendAll(fd, "POST /progress?stream_key=k HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(readResponse(fd), kBadRequest);
  sendAll(fd, "GET /progress?stream_key=k HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);
  EXPECT_EQ(e.finish(), (std::vector<std::string>{"k|1||"}));
}

// The listening socket on 127.0.0.1 at `port` among this process's descriptors, or -1.
int listenerAt(int port) {
  for (int fd : openDescriptors()) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in a{};
    len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

// How many connections wait in a listener's backlog, not yet accepted (a listening socket's
// TCP_INFO on Linux).
unsigned waitingOn(int listener) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;
}

// However many connections wait, the accept takes one per turn of the loop, so that a flood of
// connects cannot starve the reports: with kWaiting connections in the backlog before the loop
// first runs, the first one's record is shown while most of the others still wait. (Taking every
// waiting connection at once shows it only once the backlog is empty, however loaded the machine.)
TEST(ProgressServer, AcceptTakesOneConnectionPerTurn) {
  constexpr unsigned kWaiting = 100;  // within the smallest somaxconn of the systems we run on
  int listener = -1;
  std::atomic<unsigned> waitingAtRecord{0};
  std::atomic<bool> shown{false};
  ProgressServer server([&](const streamData&) {
    waitingAtRecord = waitingOn(listener);
    shown = true;
  });
  ASSERT_EQ(server.listen(0).message(), "");
  listener = listenerAt(server.port());
  ASSERT_GE(listener, 0);
  std::vector<int> fds;
  for (unsigned i = 0; i < kWaiting; ++i) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0) << i;
    if (i == 0) {
      ASSERT_TRUE(sendAll(fd, reportHead("first") + chunk("progress=continue\n")));
    }
    fds.push_back(fd);
  }
  ASSERT_EQ(waitingOn(listener), kWaiting);
  std::string serveErr = "<not ended>";
  std::thread serving([&] { serveErr = server.serve().message(); });
  for (int i = 0; i < 6000 && !shown; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(shown) << "the first connection's record never came";
  EXPECT_GT(waitingAtRecord, kWaiting / 2) << "connections taken before the record was shown";
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(server.shutdown().get().message(), "");
  serving.join();
  EXPECT_EQ(serveErr, "");
}

// Out of descriptors, accepting pauses instead of failing or spinning: the connections it has go
// on, the ones that wait are taken once descriptors are free again.
TEST(ProgressServer, OutOfDescriptorsPausesAccepting) {
  Endpoint e;
  LoopbackClient live = e.liveReport("live");
  ASSERT_TRUE(live.ok());

  // The clients' sockets first, then a limit at the lowest free descriptor: the server's next
  // accept finds none, while the clients still connect (the system completes the handshake).
  constexpr int kWaiting = 3;
  std::vector<int> waiting;
  for (int i = 0; i < kWaiting; ++i) waiting.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.ok());
  for (int i = 0; i < kWaiting; ++i) {
    sockaddr_in to = loopbackV4(e.server.port());
    EXPECT_EQ(::connect(waiting[i], reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
    EXPECT_TRUE(sendAll(
        waiting[i], reportHead("w" + std::to_string(i)) + chunk("progress=end\n") + "0\r\n\r\n"));
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(live.send(chunk("fps=" + std::to_string(i) + "\nprogress=continue\n")));
    ASSERT_EQ(e.waitFor(i + 1), static_cast<size_t>(i + 1)) << "the live report stopped";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
               seconds(before.ru_stime);
  // Half a second of a shortage: an accept tried again at once would take most of a core.
  EXPECT_LT(cpu, 0.15) << "the accept loop spins while out of descriptors";
  {
    std::lock_guard<std::mutex> lock(e.mu);
    EXPECT_EQ(e.got.size(), 6u) << "a waiting connection was served during the shortage";
  }

  ASSERT_TRUE(shortage.end());
  EXPECT_EQ(e.waitFor(6 + kWaiting), static_cast<size_t>(6 + kWaiting))
      << "accepting did not resume";
  for (int fd : waiting) {
    EXPECT_EQ(readResponse(fd), kOK);
    ::close(fd);
  }
  ASSERT_TRUE(live.send("0\r\n\r\n"));
  EXPECT_EQ(live.readResponse(), kOK);
  e.finish();
}

}  // namespace
