// The few socket calls the progress server needs that Asio does not give portably (descriptors
// made non-inheritable from their creation). One file per platform implements this.
#pragma once

#include <string>

#ifdef _WIN32
#include <winsock2.h>
using NativeSocket = SOCKET;
inline const NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Opens a TCP socket of address family `family`, non-inheritable and non-blocking, whose port,
// once bound, no other program can bind while we listen, and which can be bound again at once
// after our own earlier run; on failure returns kNoSocket with the reason in *err and *missing
// telling that the family is not there.
NativeSocket openListeningSocket(int family, std::string* err, bool* missing);

// What acceptConnection found.
enum class AcceptResult {
  kAccepted,  // *conn is a new connection, non-inheritable
  kNone,      // no connection waiting now
  kRetry,     // one connection failed before it was taken: try again at once
  kPause,     // out of descriptors or memory for now: try again later
  kFailed,    // accepting cannot go on; *err tells why
};
// Takes one waiting connection from the non-blocking listening socket `listener`.
AcceptResult acceptConnection(NativeSocket listener, NativeSocket* conn, std::string* err);

// Closes `s`.
void closeSocket(NativeSocket s);
