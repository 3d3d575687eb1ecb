// The stand-in encoder of the load benchmark on Windows: connects to the benchmark's control
// port (LOAD_BENCH_CONTROL_PORT on 127.0.0.1), which tells it has started, then idles until the
// benchmark closes that connection, and exits 0.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

int main() {
  const char* port = std::getenv("LOAD_BENCH_CONTROL_PORT");
  WSADATA wsa;
  if (!port || WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  char c;
  while (recv(s, &c, 1, 0) > 0) {
  }
  return 0;
}
