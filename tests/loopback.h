// A client of the progress endpoint on loopback, for the tests of both systems: one connection
// on the program's own socket owner, the report's pieces (a request head, chunks) and the answers
// the endpoint gives. No test framework in here.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "socket.h"

// 127.0.0.1 at `port`.
inline sockaddr_in loopbackV4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Sends all of `s` on `sock`; false when the peer closed or reset the connection first.
inline bool sendAll(NativeSocket sock, std::string_view s) {
  while (!s.empty()) {
#ifdef _WIN32
    int n = ::send(sock, s.data(), static_cast<int>(s.size()), 0);
#else
    ssize_t n = ::send(sock, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// `s` as one chunk of a chunked body.
inline std::string chunk(std::string_view s) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", s.size());
  return size + std::string(s) + "\r\n";
}

// The head of a chunked report of `key` to the endpoint.
inline std::string reportHead(const std::string& key, const std::string& method = "POST") {
  return method + " /progress?stream_key=" + key +
         " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// The endpoint's answers to a whole report and to one it refuses.
inline const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
inline const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 16\r\n\r\n400 Bad Request\n";

// Reads on `sock` give up after `seconds`, so that a server that hangs fails the test instead of
// stalling it.
inline void setReadGuard(NativeSocket sock, int seconds) {
#ifdef _WIN32
  DWORD guard = static_cast<DWORD>(seconds) * 1000;
#else
  timeval guard{seconds, 0};
#endif
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&guard), sizeof guard);
}

// A TCP socket of `family` for a connection to loopback, not inheritable, so that only the
// server's sockets are looked for in a child; its reads give up after a minute, so that a server
// that hangs fails the test instead of stalling it. Not ok() when that fails.
inline OwnedSocket openClientSocket(int family = AF_INET) {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  if (!started) return OwnedSocket();
  OwnedSocket s(WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
#else
  OwnedSocket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
  if (s.ok()) setReadGuard(s.get(), 60);
  return s;
}

// Connects `s` to 127.0.0.1 (AF_INET) or ::1 (AF_INET6) at `port`; false when that fails.
inline bool connectSocket(NativeSocket s, int port, int family = AF_INET) {
  int rc;
  if (family == AF_INET) {
    sockaddr_in a = loopbackV4(port);
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return rc == 0;
}

// A connected socket to 127.0.0.1 (AF_INET) or ::1 (AF_INET6) at `port`, as openClientSocket
// makes it, or kNoSocket, owned by the caller.
inline NativeSocket connectTo(int port, int family = AF_INET) {
  OwnedSocket s = openClientSocket(family);
  if (!s.ok() || !connectSocket(s.get(), port, family)) return kNoSocket;
  return s.release();
}

// Reads exactly n bytes; false at the end of the connection, on an error or at the read guard.
inline bool receiveAll(NativeSocket sock, char* buf, size_t n) {
  while (n > 0) {
#ifdef _WIN32
    int got = ::recv(sock, buf, static_cast<int>(n), 0);
#else
    ssize_t got = ::recv(sock, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
#endif
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One response: its head and a body of its Content-Length; "" at the end of the connection.
inline std::string readResponse(NativeSocket sock) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (!receiveAll(sock, &c, 1)) return got;
    got += c;
  }
  size_t cl = got.find("Content-Length: ");
  size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
  // The body in pieces as large as it comes: under Wine every recv is a request to wineserver.
  char piece[16384];
  while (want > 0) {
#ifdef _WIN32
    int n = ::recv(sock, piece, static_cast<int>(std::min(want, sizeof piece)), 0);
#else
    ssize_t n = ::recv(sock, piece, std::min(want, sizeof piece), 0);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) break;
    got.append(piece, static_cast<size_t>(n));
    want -= static_cast<size_t>(n);
  }
  return got;
}

// True when the peer has closed the connection (a read gives end of file or a reset), false
// when a byte or nothing at all (the read guard) comes.
inline bool closedByPeer(NativeSocket sock) {
  char c;
#ifdef _WIN32
  int n = ::recv(sock, &c, 1, 0);
  return n == 0 || (n < 0 && WSAGetLastError() == WSAECONNRESET);
#else
  ssize_t n;
  while ((n = ::recv(sock, &c, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 0 || (n < 0 && errno == ECONNRESET);
#endif
}

// Closes `sock` with a reset instead of an orderly close, as ffmpeg.exe's end does under Wine,
// and so that no TIME_WAIT is left.
inline void closeWithReset(NativeSocket sock) {
  linger l{1, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  closeSocket(sock);
}

// One connect of a flood to 127.0.0.1 at `port`: started without waiting for it (a full backlog
// does not hold the flood back), then reset. False when the system refused it at once (POSIX
// can tell so; Windows cannot without waiting).
inline bool floodConnect(int port) {
#ifdef _WIN32
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return true;
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  sockaddr_in to = loopbackV4(port);
  ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
  bool refused = false;
#else
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return true;
  sockaddr_in to = loopbackV4(port);
  bool refused =
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno == ECONNREFUSED;
#endif
  closeWithReset(s);
  return !refused;
}

// One client connection on loopback, closed with its owner.
class LoopbackClient {
 public:
  // Connected as connectTo connects; not ok() when that fails.
  explicit LoopbackClient(int port, int family = AF_INET) : s_(connectTo(port, family)) {}
  // A connection made elsewhere, from now on closed with this one.
  explicit LoopbackClient(OwnedSocket s) : s_(std::move(s)) {}

  bool ok() const { return s_.ok(); }
  NativeSocket get() const { return s_.get(); }
  // Hands the socket on, to be closed by the caller.
  NativeSocket release() { return s_.release(); }

  bool send(std::string_view s) { return sendAll(s_.get(), s); }
  std::string readResponse() { return ::readResponse(s_.get()); }
  bool closedByPeer() { return ::closedByPeer(s_.get()); }
  void reset() { closeWithReset(s_.release()); }

 private:
  OwnedSocket s_;
};
