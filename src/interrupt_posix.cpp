// The interrupt on POSIX: SIGINT alone, turned into a byte on a pipe that a thread waits on.
// SIGTERM and the rest keep their default effect, so kill still ends the program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "descriptor_posix.h"
#include "interrupt.h"
#include "posix_error.h"
#include "thread_start.h"

namespace {

// The pipe's write end, for the handler: a signal handler takes no argument to carry it, so it is
// the one thing here the process holds for all (set once, before the handler is installed).
int wakeWrite = -1;

void onSignal(int) {
  int saved = errno;
  char b = 0;
  // Non-blocking: once the pipe is full, further interrupts are dropped.
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, &b, 1);
  errno = saved;
}

}  // namespace

Error watchInterrupt(std::function<void()> onInterrupt) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(errnoText("pipe", errno));
  Descriptor readEnd(fds[0]), writeEnd(fds[1]);
  if (::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK) != 0) return Error(errnoText("fcntl", errno));
  Error watching = startDetached([fd = readEnd.get(), onInterrupt = std::move(onInterrupt)] {
    char b;
    ssize_t n;
    while ((n = ::read(fd, &b, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) onInterrupt();
  });
  if (watching) return watching;
  // Both ends stay open for the rest of the run, so that a later interrupt's write finds a reader
  // and never fails with EPIPE.
  readEnd.release();
  wakeWrite = writeEnd.release();
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Other threads' system calls go on instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0) return Error(errnoText("sigaction", errno));
  return Error();
}
