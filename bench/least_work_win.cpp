// The job's least work on Windows, the baseline multistream.exe is measured against under Wine:
// one thread waits in WSAPoll (or select, with --select), accepts the connections, reads the
// chunked reports, finds each block's end marker and writes one prepared screen per block.
// It ends once K connections have come and gone.
//   least_work PORT K [--select]
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "streams.h"

namespace {

constexpr std::string_view kMarker = "\nprogress=";  // a line that begins with "progress="

void writeAll(HANDLE out, std::string_view s) {
  while (!s.empty()) {
    DWORD n = 0;
    if (!WriteFile(out, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) || n == 0) return;
    s.remove_prefix(n);
  }
}

// Per connection, the tail of its last read that may hold the start of a marker.
struct Conn {
  SOCKET s;
  std::string tail;
};

// Reads what has arrived on `c` and writes one screen per block ended in it; false once the
// connection has ended.
bool readSome(Conn& c, std::vector<char>& buf, HANDLE out, std::string_view screen) {
  std::memcpy(buf.data(), c.tail.data(), c.tail.size());
  int got = recv(c.s, buf.data() + c.tail.size(), static_cast<int>(buf.size() - c.tail.size()), 0);
  if (got <= 0) return got < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
  std::string_view data(buf.data(), c.tail.size() + static_cast<size_t>(got));
  for (size_t at = data.find(kMarker); at != std::string_view::npos;
       at = data.find(kMarker, at + kMarker.size())) {
    writeAll(out, screen);
  }
  // A marker cut by this read's end lies in its last bytes.
  size_t keep = std::min(data.size(), kMarker.size() - 1);
  c.tail.assign(data.substr(data.size() - keep));
  return true;
}

// Takes every waiting connection, non-blocking like the listener it comes from.
void acceptAll(SOCKET listener, std::vector<Conn>* conns, size_t* accepted) {
  for (;;) {
    SOCKET c = accept(listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    conns->push_back({c, ""});
    ++*accepted;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "--select") == 0)) {
    std::fprintf(stderr, "usage: %s PORT K [--select]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  size_t k = std::strtoul(argv[2], nullptr, 10);
  bool useSelect = argc == 4;

  // The screen the program would draw for K streams, made once.
  const std::string screen = leastWorkScreen(k);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET lfd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  u_long on = 1;
  if (lfd == INVALID_SOCKET || ioctlsocket(lfd, FIONBIO, &on) != 0 ||
      bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lfd, SOMAXCONN) != 0) {
    std::fprintf(stderr, "least_work: listen: error %d\n", WSAGetLastError());
    return 1;
  }

  std::vector<Conn> conns;
  size_t accepted = 0;
  std::vector<char> buf(65536 + kMarker.size());
  if (!useSelect) {
    std::vector<WSAPOLLFD> fds;
    while (accepted < k || !conns.empty()) {
      fds.assign(1, WSAPOLLFD{lfd, POLLRDNORM, 0});
      for (const Conn& c : conns) fds.push_back({c.s, POLLRDNORM, 0});
      if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1) < 0) return 1;
      // Backwards, so that removing a connection moves none that is still to be looked at.
      for (size_t i = fds.size() - 1; i >= 1; --i) {
        if (fds[i].revents == 0) continue;
        if (!readSome(conns[i - 1], buf, out, screen)) {
          closesocket(conns[i - 1].s);
          conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
      }
      if (fds[0].revents != 0) acceptAll(lfd, &conns, &accepted);
    }
    return 0;
  }
  // The same with select: Winsock's fd_set is a list of sockets, not a bit map, and holds
  // FD_SETSIZE (64) of them unless made larger; this one is sized for every connection.
  std::vector<char> setBuf;
  while (accepted < k || !conns.empty()) {
    size_t n = conns.size() + 1;
    setBuf.assign(offsetof(fd_set, fd_array) + n * sizeof(SOCKET), 0);
    auto* set = reinterpret_cast<fd_set*>(setBuf.data());
    set->fd_array[set->fd_count++] = lfd;
    for (const Conn& c : conns) set->fd_array[set->fd_count++] = c.s;
    if (select(0, set, nullptr, nullptr, nullptr) == SOCKET_ERROR) return 1;
    std::vector<SOCKET> ready(set->fd_array, set->fd_array + set->fd_count);
    std::sort(ready.begin(), ready.end());
    auto isReady = [&](SOCKET s) { return std::binary_search(ready.begin(), ready.end(), s); };
    for (size_t i = conns.size(); i-- > 0;) {
      if (!isReady(conns[i].s)) continue;
      if (!readSome(conns[i], buf, out, screen)) {
        closesocket(conns[i].s);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (isReady(lfd)) acceptAll(lfd, &conns, &accepted);
  }
  return 0;
}
