// The console on POSIX: a terminal is what isatty says.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "console.h"

bool prepareConsole() {
  // A standard stream we were started without would be the number of the next descriptor we
  // open, and the screen would then be written into a socket or pipe of ours: hold each place
  // with the null device first.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int null;
      while ((null = ::open("/dev/null", O_RDWR)) < 0 && errno == EINTR) {
      }
      // The lowest free number is fd itself; if it is not, nothing below fd was free.
      if (null >= 0 && null != fd) ::close(null);
    }
  }
  // A reader that went away must not kill the program while its encoders stream on.
  ::signal(SIGPIPE, SIG_IGN);
  return ::isatty(STDOUT_FILENO) == 1;
}

namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

void writeStderr(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

// A terminal outlives the program: nothing to wait for.
void writeFatal(std::string_view line) { writeStderr(line); }
