// The interrupt on POSIX: SIGINT alone, turned into a byte on a pipe that a thread waits on.
// SIGTERM and the rest keep their default effect, so kill still ends the program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "interrupt.h"
#include "posix_error.h"

namespace {

int wakeWrite = -1;

void onSignal(int) {
  int saved = errno;
  char b = 0;
  // Non-blocking: once the pipe is full, further interrupts are dropped.
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, &b, 1);
  errno = saved;
}

}  // namespace

std::string watchInterrupt(std::function<void()> onInterrupt) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoText("pipe", errno);
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return errnoText("fcntl", e);
  }
  int readEnd = fds[0];
  try {
    std::thread([readEnd, onInterrupt = std::move(onInterrupt)] {
      char b;
      ssize_t n;
      while ((n = ::read(readEnd, &b, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1) onInterrupt();
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return e.what();
  }
  wakeWrite = fds[1];
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Other threads' system calls go on instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0) return errnoText("sigaction", errno);
  return "";
}
