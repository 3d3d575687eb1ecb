// The socket calls of socket.h on POSIX: descriptors close-on-exec from their creation, EINTR
// retried.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "posix_error.h"
#include "socket.h"

OwnedSocket openListeningSocket(int family, std::string* err, bool* missing) {
  *missing = false;
  OwnedSocket fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) {
    int e = errno;
    *missing = e == EAFNOSUPPORT;
    *err = errnoText("socket", e);
    return fd;
  }
  // Lets us listen again at once on a port whose old connections are still in TIME_WAIT. Never
  // SO_REUSEPORT: a second program on the same port must fail.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    *err = errnoText("setsockopt", errno);
    return OwnedSocket();
  }
  return fd;
}

AcceptResult acceptConnection(NativeSocket listener, OwnedSocket* conn, std::string* err) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    *conn = OwnedSocket(fd);
    return AcceptResult::kAccepted;
  }
  switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptResult::kNone;
    // The connection failed before we took it, or a network error belongs to it alone.
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
      return AcceptResult::kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptResult::kPause;
    default:
      *err = errnoText("accept", errno);
      return AcceptResult::kFailed;
  }
}

void closeSocket(NativeSocket s) {
  // Not retried on EINTR: on Linux the descriptor is gone either way, and a retry could close
  // one that another thread has just been given.
  ::close(s);
}
