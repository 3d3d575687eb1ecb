// The socket calls of socket.h on Windows: sockets non-inheritable from their creation, so no
// encoder holds our port after we end, and the port ours alone while we listen.
#include <windows.h>
#include <winsock2.h>

#include <utility>

#include "socket.h"
#include "win_rules.h"
#include "windows_error.h"

OwnedSocket openListeningSocket(int family, std::string* err, bool* missing) {
  *missing = false;
  // Asio starts Winsock too; this keeps the function whole on its own. Never undone: the
  // process's end releases it.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) {
    *err = windowsError("WSAStartup", WSAGetLastError());
    return OwnedSocket();
  }
  // Overlapped, as Asio's own sockets are.
  OwnedSocket s(WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.ok()) {
    int e = WSAGetLastError();
    *missing = e == WSAEAFNOSUPPORT;
    *err = windowsError("socket", e);
    return s;
  }
  u_long on = 1;
  // Windows lets a second program bind a port that we listen on unless we claim it alone.
  BOOL exclusive = TRUE;
  if (ioctlsocket(s.get(), FIONBIO, &on) != 0 ||
      setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    *err = windowsError("socket options", WSAGetLastError());
    return OwnedSocket();
  }
  return s;
}

AcceptResult acceptConnection(NativeSocket listener, OwnedSocket* conn, std::string* err) {
  OwnedSocket s(accept(listener, nullptr, nullptr));
  if (s.ok()) {
    // An accepted socket takes over the listener's non-blocking mode; Asio is given it blocking,
    // as it expects, and sets the mode its operations need. It must not be inherited either.
    u_long off = 0;
    if (ioctlsocket(s.get(), FIONBIO, &off) != 0 ||
        !SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0)) {
      return AcceptResult::kRetry;
    }
    *conn = std::move(s);
    return AcceptResult::kAccepted;
  }
  int e = WSAGetLastError();
  switch (e) {
    case WSAEWOULDBLOCK:
      return AcceptResult::kNone;
    // The connection failed before we took it, or a network error belongs to it alone.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEINTR:
    case WSAENETDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
      return AcceptResult::kRetry;
    case WSAEMFILE:
    case WSAENOBUFS:
      return AcceptResult::kPause;
    default:
      *err = windowsError("accept", e);
      return AcceptResult::kFailed;
  }
}

void closeSocket(NativeSocket s) { closesocket(s); }
