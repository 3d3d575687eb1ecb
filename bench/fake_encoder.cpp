// The stand-in encoder of the load benchmark: tells it has started with one byte into the FIFO
// ./started, then idles until the writers of the FIFO ./release close it, and exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int main() {
  // Opened first: once the benchmark has our byte it may close its end at any time, and an
  // open for reading of a FIFO without writers would wait for ever.
  int release = ::open("release", O_RDONLY | O_CLOEXEC);
  int started = ::open("started", O_WRONLY | O_CLOEXEC);
  if (release < 0 || started < 0) return 1;
  while (::write(started, "s", 1) < 0 && errno == EINTR) {
  }
  ::close(started);
  char c;
  for (;;) {
    ssize_t n = ::read(release, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  return 0;
}
