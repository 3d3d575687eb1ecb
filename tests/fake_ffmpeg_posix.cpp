// The fake encoder's system part on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fake_ffmpeg.h"

namespace fake {

// Reads the process's own state through POSIX calls and /proc, and acts out ways of ending with
// kill, fork and exit. Signal recording works through a static path that recordSignals fills
// before it installs the handler that reads it. inheritedHandles lists whatever is open when it
// runs, so a descriptor opened earlier would count as inherited.
std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }

std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string inheritedHandles() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "<no /proc/self/fd>\n";
  while (dirent* e = ::readdir(d)) {
    // Reading the folder opens a descriptor of its own, which was not inherited.
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
    out += e->d_name;
    out += '\n';
  }
  ::closedir(d);
  return out;
}

std::vector<std::pair<std::string, std::string>> startRecords() {
  return {{".pgid", std::to_string(::getpgrp()) + "\n"}};
}

namespace {

char signalFile[4096];

// Only what a signal handler may call.
void noteSignal(int sig) {
  // The interrupted code may be about to read errno, which open and write can change.
  int saved = errno;
  // Truncated each time, so INT followed by TERM leaves just "TERM".
  int fd = ::open(signalFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const char* text = sig == SIGINT ? "INT\n" : "TERM\n";
    ssize_t n = ::write(fd, text, std::strlen(text));
    (void)n;
    ::close(fd);
  }
  errno = saved;
}

}  // namespace

void recordSignals(const std::string& path) {
  // A longer path would not fit with its NUL; no handler is installed then.
  if (path.size() >= sizeof signalFile) return;
  std::memcpy(signalFile, path.c_str(), path.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = noteSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool holdAliveFile(const std::string&) { return false; }

void endBySignal() { ::kill(::getpid(), SIGKILL); }

bool continueInChild() {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  // _exit leaves buffered stdio output unwritten: the child holds a copy and would write it again.
  if (pid > 0) ::_exit(0);
  return true;
}

// The parent sees just the low 8 bits: 256 arrives as 0.
void exitWith(unsigned long code) { std::exit(static_cast<int>(code)); }

OwnedSocket connectTo(const std::string& host, const std::string& port) {
  OwnedSocket s;
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return s;
  for (addrinfo* a = res; a && !s.ok(); a = a->ai_next) {
    OwnedSocket fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.ok() && ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) s = std::move(fd);
  }
  ::freeaddrinfo(res);
  return s;
}

}  // namespace fake
