// Helpers shared by the tests and the benchmarks on POSIX: those of harness.h, a client's
// connection on loopback, chunked bodies, a process's CPU time. No test framework in here.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "harness.h"

// 127.0.0.1 at `port`.
inline sockaddr_in loopbackV4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connected socket to 127.0.0.1 (AF_INET) or ::1 (AF_INET6) at `port`, or -1. Its reads give
// up after a minute, so a server that hangs fails the test instead of stalling it.
inline int connectTo(int port, int family = AF_INET) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval guard{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a = loopbackV4(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket listening on a free port of 127.0.0.1, its port in *port; -1 when there is none.
inline int listenOnFreePort(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackV4(0);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A port that was free on 127.0.0.1 a moment ago, or 0.
inline int freePort() {
  int port = 0;
  int fd = listenOnFreePort(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Sends all of `s`; false when the peer closed or reset the connection first.
inline bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One response: its head and a body of its Content-Length; "" at the end of the connection.
inline std::string readResponse(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got += c;
  }
  size_t cl = got.find("Content-Length: ");
  size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
  std::string body(want, '\0');
  size_t have = 0;
  while (have < want) {
    ssize_t n = ::recv(fd, body.data() + have, want - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  return got + body.substr(0, have);
}

// True when the peer has closed the connection (a read gives end of file or a reset), false
// when a byte or nothing at all (the read guard) comes.
inline bool closedByPeer(int fd) {
  char c;
  ssize_t n;
  while ((n = ::recv(fd, &c, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// `s` as one chunk of a chunked body.
inline std::string chunk(std::string_view s) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", s.size());
  return size + std::string(s) + "\r\n";
}

// The CPU time (user and system, all threads) of process `pid` so far, in seconds, or 0.
inline double cpuSeconds(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream in(stat.substr(end + 2));
  std::string field;
  long ticks = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i >= 14) ticks += std::atol(field.c_str());
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
