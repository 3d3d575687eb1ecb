// The few socket calls the progress server needs that Asio does not give portably (sockets that
// no encoder inherits). One file per platform implements this.
#pragma once

#include <string>

#include "owner.h"

#ifdef _WIN32
#include <winsock2.h>
using NativeSocket = SOCKET;
inline const NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Closes `s`.
void closeSocket(NativeSocket s);

struct SocketTraits {
  using Handle = NativeSocket;
  static Handle invalid() { return kNoSocket; }
  static void close(Handle s) { closeSocket(s); }
};
// Owns one socket and closes it, unless release() has handed it on (to Asio).
using OwnedSocket = Owner<SocketTraits>;

// Opens a TCP socket of address family `family`, non-inheritable, whose port, once bound, no
// other program can bind while we listen, and which can be bound again at once after our own
// earlier run; on failure returns no socket, with the reason in *err and *missing telling that the
// family is not there.
OwnedSocket openListeningSocket(int family, std::string* err, bool* missing);

// Marks `s`, a socket Asio has just accepted (which it makes inheritable), not to be inherited by
// the processes we start. Returns "" or the reason.
std::string keepFromChildren(NativeSocket s);

// Whether `code`, the system error of an accept, says that its connection failed before it was
// taken, for the codes this system has for that beyond POSIX's (those of Windows' AcceptEx).
bool acceptLostConnection(int code);
