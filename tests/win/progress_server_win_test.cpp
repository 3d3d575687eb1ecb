// The progress server's accept on Windows (Asio's completion ports), driven by a Winsock client:
// the port ours alone, no socket an encoder could inherit, a flood of connects beside a live
// report, the shutdown ending a pending accept, the end taking the connections that wait, and
// Windows' codes for a shortage of sockets or memory.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "progress_server.h"

namespace {

// Winsock for the whole test program; never undone.
bool winsockStarted() {
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  return started;
}

sockaddr_in loopbackV4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A client socket of ours, never inheritable, so that only the server's sockets are looked at.
SOCKET clientSocket() {
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// A connected socket to 127.0.0.1 at `port`, or INVALID_SOCKET. Its reads give up after a minute,
// so a server that hangs fails the test instead of stalling it.
SOCKET connectTo(int port) {
  if (!winsockStarted()) return INVALID_SOCKET;
  SOCKET s = clientSocket();
  if (s == INVALID_SOCKET) return s;
  DWORD guard = 60000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&guard), sizeof guard);
  sockaddr_in a = loopbackV4(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

bool sendAll(SOCKET s, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    int n = send(s, text.data() + sent, static_cast<int>(text.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One response: its head and a body of its Content-Length; "" at the end of the connection.
std::string readResponse(SOCKET s) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (recv(s, &c, 1, 0) <= 0) return got;
    got += c;
  }
  size_t cl = got.find("Content-Length: ");
  size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
  while (want > 0 && recv(s, &c, 1, 0) == 1) {
    got += c;
    --want;
  }
  return got;
}

// True when the peer has closed the connection (end of file or a reset).
bool closedByPeer(SOCKET s) {
  char c;
  int n = recv(s, &c, 1, 0);
  return n == 0 || (n < 0 && WSAGetLastError() == WSAECONNRESET);
}

std::string head(const std::string& key) {
  return "POST /progress?stream_key=" + key +
         " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
}

std::string chunk(const std::string& s) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", s.size());
  return size + s + "\r\n";
}

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A server on a free loopback port, its loop on a thread of its own, every record it shows noted;
// shut down at the end.
struct Endpoint {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> keys;
  ProgressServer server{[this](const streamData& r) {
    std::lock_guard<std::mutex> lock(mu);
    keys.push_back(r.streamKey + "|" + r.fps);
    cv.notify_all();
  }};
  std::string serveErr = "<not ended>";
  std::thread serving;

  Endpoint() {
    EXPECT_TRUE(winsockStarted());
    EXPECT_EQ(server.listen(0), "");
    serving = std::thread([this] { serveErr = server.serve(); });
  }
  ~Endpoint() {
    if (serving.joinable()) finish();
  }

  // Waits until n records have arrived (a guard of 60 s against a hang); returns how many did.
  size_t waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return keys.size() >= n; });
    return keys.size();
  }

  void finish() {
    EXPECT_EQ(server.shutdown().get(), "");
    serving.join();
    EXPECT_EQ(serveErr, "");
  }
};

// While we listen, no other socket binds our port, not even one that asks to share it.
TEST(ProgressServerWin, PortOursAlone) {
  Endpoint e;
  SOCKET other = clientSocket();
  ASSERT_NE(other, INVALID_SOCKET);
  BOOL on = TRUE;
  ASSERT_EQ(
      setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on),
      0);
  sockaddr_in a = loopbackV4(e.server.port());
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bound our port";
  closesocket(other);
  ProgressServer second([](const streamData&) {});
  EXPECT_NE(second.listen(e.server.port()), "");
}

// Every listening or connected socket of the process once a report is being read: the listeners'
// and the accepted one (the test's own are made non-inheritable), none inheritable.
TEST(ProgressServerWin, NoSocketInheritable) {
  Endpoint e;
  SOCKET report = connectTo(e.server.port());
  ASSERT_NE(report, INVALID_SOCKET);
  ASSERT_TRUE(sendAll(report, head("k") + chunk("progress=continue\n")));
  ASSERT_EQ(e.waitFor(1), 1u);
  int sockets = 0;
  for (uintptr_t v = 4; v < 65536; v += 4) {
    SOCKET s = static_cast<SOCKET>(v);
    int type;
    int len = sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0) continue;
    // A socket Asio has opened for an accept still pending is neither: it is inheritable until it
    // has its connection (the handle list of an encoder's start leaves it out all the same).
    BOOL listening = FALSE;
    len = sizeof listening;
    getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len);
    sockaddr_storage peer;
    len = sizeof peer;
    if (!listening && getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) << v;
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "socket " << v << " inheritable";
    ++sockets;
  }
  EXPECT_GE(sockets, 3) << "a listener, the accepted socket and our client at least";
  ASSERT_TRUE(sendAll(report, "0\r\n\r\n"));
  EXPECT_EQ(readResponse(report), kOK);
  closesocket(report);
}

// A flood of connects (bounded: kFloodMax tries or 10 s) beside a live report: the report's
// records keep coming while the flood goes on, and a shutdown during the flood stops listening
// and returns while the flood still goes on.
TEST(ProgressServerWin, ConnectFloodBesideALiveReport) {
  Endpoint e;
  SOCKET report = connectTo(e.server.port());
  ASSERT_NE(report, INVALID_SOCKET);
  ASSERT_TRUE(sendAll(report, head("live") + chunk("fps=0\nprogress=continue\n")));
  ASSERT_EQ(e.waitFor(1), 1u);

  constexpr int kFloodMax = 50000;
  constexpr int kFlooders = 4;
  std::atomic<int> connects{0};
  std::atomic<bool> stop{false};
  std::atomic<int> running{kFlooders};
  auto flood = [&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop && connects++ < kFloodMax && std::chrono::steady_clock::now() < until) {
      SOCKET s = clientSocket();
      if (s == INVALID_SOCKET) continue;
      // Non-blocking, so that a full backlog does not hold the flood back; reset on close, so
      // that no TIME_WAIT is left.
      u_long on = 1;
      ioctlsocket(s, FIONBIO, &on);
      sockaddr_in to = loopbackV4(e.server.port());
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
      linger reset{1, 0};
      setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
      closesocket(s);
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
    if (!sendAll(report, chunk("fps=" + std::to_string(i) + "\nprogress=continue\n")) ||
        e.waitFor(i + 1) != static_cast<size_t>(i + 1)) {
      endFlood();
      FAIL() << "the live report stopped at record " << i << "; the server: " << e.serveErr;
    }
  }
  int atLastRecord = connects;
  EXPECT_TRUE(sendAll(report, "0\r\n\r\n"));
  EXPECT_EQ(readResponse(report), kOK);
  closesocket(report);

  int atShutdown = connects;
  EXPECT_EQ(e.server.shutdown().get(), "");
  int atReturn = connects;
  EXPECT_EQ(connectTo(e.server.port()), INVALID_SOCKET) << "still listening after the shutdown";
  while (connects <= atReturn && running > 0) std::this_thread::yield();
  endFlood();
  int total = connects;
  EXPECT_LT(atLastRecord, total) << "the records came only once the flood had ended";
  EXPECT_LT(atReturn, total) << "shutdown() returned only once the flood had ended";
  EXPECT_LT(atReturn - atShutdown, kFloodMax / 2);
  e.serving.join();
  EXPECT_EQ(e.serveErr, "");
  EXPECT_EQ(e.keys.size(), 21u);
}

// The shutdown closes a connection kept alive after its request and ends the pending accepts:
// it returns, and so does serve(), with no client doing anything more.
TEST(ProgressServerWin, ShutdownClosesKeptAliveIdleConnection) {
  Endpoint e;
  SOCKET s = connectTo(e.server.port());
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_TRUE(sendAll(s, head("k") + chunk("fps=1\nprogress=end\n") + "0\r\n\r\n"));
  EXPECT_EQ(readResponse(s), kOK);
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
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return returned; }))
        << "the shutdown or the loop still waits";
  }
  EXPECT_TRUE(closedByPeer(s));
  closesocket(s);  // which, were the connection still counted as busy, ends the wait
  shutting.join();
  EXPECT_EQ(e.serveErr, "");
}

// The end of a run takes the connections still waiting to be accepted: reports sent in full by
// clients that closed at once are all read before the end's result comes. The end is asked for
// before the loop first runs, so that every connection is still waiting when the end must take it.
TEST(ProgressServerWin, ReadLastReportsTakesWaitingConnections) {
  ASSERT_TRUE(winsockStarted());
  std::atomic<int> got{0};
  ProgressServer server([&](const streamData&) { ++got; });
  ASSERT_EQ(server.listen(0), "");
  constexpr int kClients = 5;
  for (int i = 0; i < kClients; ++i) {
    SOCKET s = connectTo(server.port());
    ASSERT_NE(s, INVALID_SOCKET) << i;
    ASSERT_TRUE(sendAll(s, head("k" + std::to_string(i)) + chunk("progress=end\n") + "0\r\n\r\n"));
    closesocket(s);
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

// Windows' own codes for a shortage, as an accept under Asio's completion ports reports them
// (the creation of the socket to accept into, or the accept itself), pause accepting; a failed
// connection is skipped; anything else ends it.
TEST(ProgressServerWin, AcceptFailures) {
  static const struct {
    int code;
    AcceptFailure want;
  } cases[] = {
      {WSAEMFILE, AcceptFailure::kOutOfResources},
      {WSAENOBUFS, AcceptFailure::kOutOfResources},
      {ERROR_NOT_ENOUGH_MEMORY, AcceptFailure::kOutOfResources},
      {ERROR_OUTOFMEMORY, AcceptFailure::kOutOfResources},
      {ERROR_TOO_MANY_OPEN_FILES, AcceptFailure::kOutOfResources},
      {WSAECONNRESET, AcceptFailure::kThatConnection},
      {WSAECONNABORTED, AcceptFailure::kThatConnection},
      {WSAENETDOWN, AcceptFailure::kThatConnection},
      {ERROR_NETNAME_DELETED, AcceptFailure::kThatConnection},
      {ERROR_UNEXP_NET_ERR, AcceptFailure::kThatConnection},
      {WSAENOTSOCK, AcceptFailure::kFatal},
      {WSAEINVAL, AcceptFailure::kFatal},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec(c.code, boost::system::system_category());
    EXPECT_EQ(static_cast<int>(acceptFailure(ec)), static_cast<int>(c.want)) << c.code;
  }
}

}  // namespace
