// The few socket calls the listeners need that Asio does not give portably (sockets that
// no encoder inherits). One file per platform implements this.
#pragma once

#include <string>

#include "error.h"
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

// What a listen can fail for, where the listener tells the cases apart: a port taken on ::1 after
// 127.0.0.1 chose it is tried again, a machine without ::1 listens on 127.0.0.1 alone.
enum class ListenFailure { kOther, kPortTaken, kAddressMissing };
// A listen's outcome: the reason as the fatal line shows it (success when nothing failed), and
// what kind of failure it was.
struct [[nodiscard]] ListenError {
  Error error;
  ListenFailure kind = ListenFailure::kOther;
};

// Opens a TCP socket of address family `family` into *out, non-inheritable, whose port, once
// bound, no other program can bind while we listen, and which can be bound again at once after
// our own earlier run. On failure returns the reason, of kind kAddressMissing when the system
// lacks the family, and *out holds no socket.
ListenError openListeningSocket(int family, OwnedSocket* out);

// Marks `s`, a socket Asio has just accepted (which it makes inheritable), not to be inherited by
// the processes we start. On failure returns the reason.
Error keepFromChildren(NativeSocket s);

// Whether `code`, the system error of an accept, says that its connection failed before it was
// taken, for the codes this system has for that beyond POSIX's (those of Windows' AcceptEx).
bool acceptLostConnection(int code);
