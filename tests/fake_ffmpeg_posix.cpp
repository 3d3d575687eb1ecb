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
  int saved = errno;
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

void exitWith(unsigned long code) { std::exit(static_cast<int>(code)); }

Connection::Connection(const std::string& host, const std::string& port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return;
  for (addrinfo* a = res; a && !s_.ok(); a = a->ai_next) {
    OwnedSocket fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.ok() && ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) s_ = std::move(fd);
  }
  ::freeaddrinfo(res);
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(s_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Connection::statusLine() {
  std::string answer;
  char buf[512];
  ssize_t n;
  while (answer.find("\r\n") == std::string::npos &&
         ((n = ::recv(s_.get(), buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) answer.append(buf, static_cast<size_t>(n));
  return answer.substr(0, answer.find("\r\n"));
}

void Connection::reset() {
  linger l{1, 0};
  ::setsockopt(s_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  s_.reset();
}

}  // namespace fake
