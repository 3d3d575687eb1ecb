// Fuzz target for the progress endpoint as a whole: the input is written into one loopback
// connection to a running ProgressServer. The server must not crash or stall on it, the next
// connection must still be served (a report answered 200, its record shown), and the server
// must then shut down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../testing.h"
#include "multistream.h"
#include "progress_server.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "progress endpoint: %s\n", what.c_str());
  std::abort();
}

// Starts f on a thread that takes no signals; the threads it starts inherit that. libFuzzer's
// timer signal has no SA_RESTART, so it would interrupt the server's system calls, which the
// program never sees interrupted: the one signal it handles, SIGINT, restarts them.
template <typename F>
std::thread withoutSignals(F f) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread t(std::move(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

// Where every server shows its records, shared by the servers of all inputs: it notes the
// records of the probe's key.
struct Display {
  std::mutex mu;
  std::condition_variable shown;
  std::vector<std::string> probeFps;  // fps of every "probe" record shown, in order

  Display() {
    // As the program does at start-up: a write to a connection its client closed must fail,
    // not end the process.
    ::signal(SIGPIPE, SIG_IGN);
  }

  void show(const streamData& r) {
    if (r.streamKey != "probe") return;
    std::lock_guard<std::mutex> lock(mu);
    probeFps.push_back(r.fps);
    shown.notify_all();
  }
};

// A non-blocking socket connected to 127.0.0.1 at `port`. This thread takes libFuzzer's timer
// signal, so every wait here goes on after EINTR.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail("socket: " + std::string(std::strerror(errno)));
  sockaddr_in a = loopbackV4(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      fail("connect: " + std::string(std::strerror(errno)));
    }
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) fail("poll: " + std::string(std::strerror(errno)));
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) fail("connect: " + std::string(std::strerror(err)));
  }
  return fd;
}

// Writes all of `out` and then ends the sending side, while reading what comes back, until the
// server closes the connection. A server that never closes it stalls here, and libFuzzer's
// -timeout reports the input. Returns what the server sent.
std::string roundTrip(int port, std::string_view out) {
  int fd = connectLoopback(port);
  std::string in;
  size_t sent = 0;
  bool writing = true;
  for (;;) {
    if (writing && sent == out.size()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll: " + std::string(std::strerror(errno)));
    }
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // the server has closed its side; what it sent can still be read
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // closed, or reset with input unread
      }
    }
  }
  ::close(fd);
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: every input's server shows its records there.
  static Display* display = new Display;
  static uint64_t probes = 0;

  // A server of its own for every input, shut down at the end: an input's effects cannot reach
  // the next one, and no connection thread is still running when the input is done (or when
  // the leak check looks).
  ProgressServer server([](const streamData& r) { display->show(r); });
  if (Error e = server.listen(0)) fail("listen: " + e.message());
  std::string serveErr;
  std::thread serving = withoutSignals([&] { serveErr = server.serve().message(); });

  std::string answer =
      roundTrip(server.port(), std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) fail("an answer that is not HTTP");

  // A fps value that no input can have sent before, so the record seen is this probe's own.
  std::string fps = "probe-" + std::to_string(++probes);
  std::string body = "fps=" + fps + "\nprogress=end\n";
  std::string report = "POST /progress?stream_key=probe HTTP/1.1\r\nHost: localhost\r\n" +
                       ("Content-Length: " + std::to_string(body.size())) +
                       "\r\nConnection: close\r\n\r\n" + body;
  std::string probeAnswer = roundTrip(server.port(), report);
  if (probeAnswer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) {
    fail("the next connection is not answered 200: \"" + probeAnswer.substr(0, 40) + "\"");
  }
  {
    std::unique_lock<std::mutex> lock(display->mu);
    display->shown.wait(
        lock, [&] { return !display->probeFps.empty() && display->probeFps.back() == fps; });
    display->probeFps.clear();
  }

  if (Error e = server.shutdown().get()) fail("shutdown: " + e.message());
  serving.join();
  if (!serveErr.empty()) fail("serve: " + serveErr);
  return 0;
}
