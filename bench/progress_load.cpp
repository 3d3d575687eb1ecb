// Load for the progress endpoint: N connections to 127.0.0.1:PORT, each posting a chunked
// report of B blocks as fast as the endpoint takes them, as ffmpeg's -progress does.
// Prints the blocks per second the whole run achieved.
//   progress_load PORT CONNECTIONS BLOCKS [KEY_PREFIX]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string chunk(const std::string& body) {
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", body.size());
  return head + body + "\r\n";
}

// One report as ffmpeg writes it: a dozen lines per block, three of which are shown.
std::string block(int i) {
  return "frame=" + std::to_string(i * 15) + "\nfps=30.00\nstream_0_0_q=23.0\nbitrate=" +
         std::to_string(7990 + i % 20) + ".5kbits/s\ntotal_size=123456789\nout_time_us=" +
         std::to_string(i * 500000) + "\nout_time_ms=" + std::to_string(i * 500000) +
         "\nout_time=00:00:01.000000\ndup_frames=0\ndrop_frames=0\nspeed=1.00x\nprogress=" +
         "continue\n";
}

bool post(int port, const std::string& key, int blocks) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  bool ok = sendAll(fd, "POST /progress?stream_key=" + key +
                            " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; ok && i < blocks; ++i) ok = sendAll(fd, chunk(block(i)));
  ok = ok && sendAll(fd, "0\r\n\r\n");
  char buf[256];
  ok = ok && ::recv(fd, buf, sizeof buf, 0) > 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT CONNECTIONS BLOCKS [KEY_PREFIX]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]), conns = std::atoi(argv[2]), blocks = std::atoi(argv[3]);
  std::string prefix = argc > 4 ? argv[4] : "bench-key-";
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::vector<char> ok(static_cast<size_t>(conns), 0);
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] { ok[c] = post(port, prefix + std::to_string(c), blocks); });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (char o : ok) {
    if (!o) {
      std::fprintf(stderr, "progress_load: a connection failed\n");
      return 1;
    }
  }
  std::printf("%d connections x %d blocks in %.3f s: %.0f blocks/s\n", conns, blocks, secs,
              conns * blocks / secs);
  return 0;
}
