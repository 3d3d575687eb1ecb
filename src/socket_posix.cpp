// The socket calls of socket.h on POSIX: descriptors close-on-exec, EINTR retried.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "posix_error.h"
#include "socket.h"

ListenError openListeningSocket(int family, OwnedSocket* out) {
  out->reset();
  OwnedSocket fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) {
    int e = errno;
    return {Error(errnoText("socket", e)),
            e == EAFNOSUPPORT ? ListenFailure::kAddressMissing : ListenFailure::kOther};
  }
  // Lets us listen again at once on a port whose old connections are still in TIME_WAIT. Never
  // SO_REUSEPORT: a second program on the same port must fail.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
    return {Error(errnoText("setsockopt", errno))};
  *out = std::move(fd);
  return {};
}

Error keepFromChildren(NativeSocket s) {
  // Until this returns the descriptor is inheritable; an encoder started meanwhile does not get
  // it all the same, since its start closes every descriptor past the standard three.
  int flags = ::fcntl(s, F_GETFD);
  if (flags < 0 || ::fcntl(s, F_SETFD, flags | FD_CLOEXEC) < 0)
    return Error(errnoText("fcntl", errno));
  return Error();
}

bool acceptLostConnection(int) { return false; }

void closeSocket(NativeSocket s) {
  // Not retried on EINTR: on Linux the descriptor is gone either way, and a retry could close
  // one that another thread has just been given.
  ::close(s);
}
