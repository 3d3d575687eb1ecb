// The socket calls of socket.h on Windows: sockets non-inheritable, so no encoder holds our port
// after we end, and the port ours alone while we listen.
#include <windows.h>
#include <winsock2.h>

#include "socket.h"
#include "windows_error.h"

ListenError openListeningSocket(int family, OwnedSocket* out) {
  out->reset();
  // Asio starts Winsock too; this keeps the function whole on its own. Never undone: the
  // process's end releases it.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return {Error(windowsError("WSAStartup", WSAGetLastError()))};
  // Overlapped, as Asio's own sockets are.
  OwnedSocket s(WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.ok()) {
    int e = WSAGetLastError();
    return {Error(windowsError("socket", e)),
            e == WSAEAFNOSUPPORT ? ListenFailure::kAddressMissing : ListenFailure::kOther};
  }
  // Windows lets a second program bind a port that we listen on unless we claim it alone.
  BOOL exclusive = TRUE;
  if (setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0)
    return {Error(windowsError("socket options", WSAGetLastError()))};
  *out = std::move(s);
  return {};
}

Error keepFromChildren(NativeSocket s) {
  // Until this returns the socket is inheritable; an encoder started meanwhile does not get it
  // all the same, since it inherits only the handles its start lists.
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0))
    return Error(windowsError("SetHandleInformation", GetLastError()));
  return Error();
}

bool acceptLostConnection(int code) {
  // A client that reset its connection before AcceptEx took it: ERROR_NETNAME_DELETED on
  // Windows, ERROR_UNEXP_NET_ERR under Wine.
  return code == ERROR_NETNAME_DELETED || code == ERROR_UNEXP_NET_ERR;
}

void closeSocket(NativeSocket s) { closesocket(s); }
