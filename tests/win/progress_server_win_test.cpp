// The progress server's accept on Windows (Asio's completion ports), driven by a Winsock client:
// the port ours alone, no socket an encoder could inherit, and Windows' codes for a shortage of
// sockets or memory. What both systems share is in progress_server_test.cpp.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <windows.h>

#include <string>
#include <vector>

#include "../endpoint.h"
#include "listener.h"
#include "progress_server.h"

namespace {

// While we listen, no other socket binds our port, not even one that asks to share it.
TEST(ProgressServerWin, PortOursAlone) {
  Endpoint e;
  OwnedSocket other(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  ASSERT_TRUE(other.ok());
  BOOL on = TRUE;
  ASSERT_EQ(setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                       sizeof on),
            0);
  sockaddr_in a = loopbackV4(e.server.port());
  EXPECT_NE(bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bound our port";
  ProgressServer second([](const streamData&) {});
  EXPECT_NE(second.listen(e.server.port()).message(), "");
}

// Every listening or connected socket of the process once a report is being read: the listeners'
// and the accepted one (the test's own are made non-inheritable), none inheritable.
TEST(ProgressServerWin, NoSocketInheritable) {
  Endpoint e;
  LoopbackClient report = e.liveReport("k");
  ASSERT_TRUE(report.ok());
  int sockets = 0;
  for (uintptr_t v = 4; v < 65536; v += 4) {
    SOCKET s = static_cast<SOCKET>(v);
    int type;
    int len = sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0) continue;
    // A socket Asio has opened for an accept still pending is neither: it is inheritable until it
    // has its connection (the handle list of an encoder's start leaves it out all the same).
    BOOL listening = FALSE;
    len = sizeof listening;
    getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len);
    sockaddr_storage peer;
    len = sizeof peer;
    if (!listening && getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) << v;
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "socket " << v << " inheritable";
    ++sockets;
  }
  EXPECT_GE(sockets, 3) << "a listener, the accepted socket and our client at least";
  ASSERT_TRUE(report.send("0\r\n\r\n"));
  EXPECT_EQ(report.readResponse(), kOK);
}

// Windows' own codes for a shortage, as an accept under Asio's completion ports reports them
// (the creation of the socket to accept into, or the accept itself), pause accepting; a failed
// connection is skipped; anything else ends it.
TEST(ProgressServerWin, AcceptFailures) {
  static const struct {
    int code;
    AcceptFailure want;
  } cases[] = {
      {WSAEMFILE, AcceptFailure::kOutOfResources},
      {WSAENOBUFS, AcceptFailure::kOutOfResources},
      {ERROR_NOT_ENOUGH_MEMORY, AcceptFailure::kOutOfResources},
      {ERROR_OUTOFMEMORY, AcceptFailure::kOutOfResources},
      {ERROR_TOO_MANY_OPEN_FILES, AcceptFailure::kOutOfResources},
      {WSAECONNRESET, AcceptFailure::kThatConnection},
      {WSAECONNABORTED, AcceptFailure::kThatConnection},
      {WSAENETDOWN, AcceptFailure::kThatConnection},
      {ERROR_NETNAME_DELETED, AcceptFailure::kThatConnection},
      {ERROR_UNEXP_NET_ERR, AcceptFailure::kThatConnection},
      {WSAENOTSOCK, AcceptFailure::kFatal},
      {WSAEINVAL, AcceptFailure::kFatal},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec(c.code, boost::system::system_category());
    EXPECT_EQ(static_cast<int>(acceptFailure(ec)), static_cast<int>(c.want)) << c.code;
  }
}

}  // namespace
