// The console on POSIX: a terminal is what isatty says.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "console.h"

bool prepareConsole() {
  // A reader that went away must not kill the program while its encoders stream on.
  ::signal(SIGPIPE, SIG_IGN);
  return ::isatty(STDOUT_FILENO) == 1;
}

void writeStdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}
