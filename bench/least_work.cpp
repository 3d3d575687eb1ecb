// The job's least work, the baseline the program is measured against: one thread accepts the
// connections, reads the chunked reports, finds each block's end marker and, per block, writes
// one prepared screen of K status lines to standard output in one write.
//   least_work PORT K
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../tests/testing.h"
#include "streams.h"

namespace {

constexpr std::string_view kMarker = "\nprogress=";  // a line that begins with "progress="

void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT K\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  size_t k = std::strtoul(argv[2], nullptr, 10);

  // The screen the program would draw for K streams, made once.
  const std::string screen = leastWorkScreen(k);

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopbackV4(port);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 4096) != 0) {
    std::perror("least_work: listen");
    return 1;
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);

  // Per connection, the tail of its last read that may hold the start of a marker.
  std::unordered_map<int, std::string> carry;
  std::vector<char> buf(65536 + kMarker.size());
  epoll_event events[256];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ev.events = EPOLLIN;
        ev.data.fd = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        carry[c] = "";
        continue;
      }
      std::string& tail = carry[fd];
      std::memcpy(buf.data(), tail.data(), tail.size());
      ssize_t got = ::read(fd, buf.data() + tail.size(), buf.size() - tail.size());
      if (got <= 0) {
        ::close(fd);
        carry.erase(fd);
        continue;
      }
      std::string_view data(buf.data(), tail.size() + static_cast<size_t>(got));
      for (size_t at = data.find(kMarker); at != std::string_view::npos;
           at = data.find(kMarker, at + kMarker.size())) {
        writeAll(screen);
      }
      // A marker cut by this read's end lies in its last bytes.
      size_t keep = std::min(data.size(), kMarker.size() - 1);
      tail.assign(data.substr(data.size() - keep));
    }
  }
}
