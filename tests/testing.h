// Helpers shared by the tests and the benchmarks on POSIX: those of harness.h and loopback.h, a
// process's CPU time, and a shortage of descriptors. No test framework in here.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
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
#include <utility>

#include "harness.h"
#include "loopback.h"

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

// While it lives, no new descriptor can be had: the soft limit on descriptors is the lowest free
// one, so every number below the limit is taken. The limit it found comes back at end(), or when
// it goes. ok() is false when the limit could not be lowered.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    int lowestFree = ::dup(0);
    if (lowestFree < 0) return;
    ::close(lowestFree);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  ~DescriptorShortage() { end(); }

  bool ok() const { return ok_; }
  // Puts the old limit back; false when that failed.
  bool end() {
    if (!std::exchange(ok_, false)) return true;
    return ::setrlimit(RLIMIT_NOFILE, &old_) == 0;
  }

 private:
  rlimit old_{};
  bool ok_ = false;
};
