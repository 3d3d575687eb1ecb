// The listeners' sockets and their accept loop, for the progress endpoint and the metrics
// listener alike.
#include "listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "socket.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Non-inheritable from its creation, so no encoder inherits it (an inherited one would keep the
// port taken after we end).
ListenError openListener(const tcp::endpoint& ep, tcp::acceptor* acceptor) {
  std::string where = "listen tcp " + endpointText(ep) + ": ";
  OwnedSocket fd;
  if (ListenError e = openListeningSocket(ep.protocol().family(), &fd); e.error)
    return {Error(where + e.error.message()), e.kind};
  error_code ec;
  acceptor->assign(ep.protocol(), fd.get(), ec);
  if (ec) return {Error(where + ec.message())};
  fd.release();  // the acceptor's now
  if (ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (ec) return {Error(where + "setsockopt: " + ec.message())};
  acceptor->bind(ep, ec);
  if (ec) {
    ListenFailure kind = ec == asio::error::address_in_use ? ListenFailure::kPortTaken
                         : ec == boost::system::errc::address_not_available
                             ? ListenFailure::kAddressMissing
                             : ListenFailure::kOther;
    return {Error(where + "bind: " + ec.message()), kind};
  }
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {Error(where + "listen: " + ec.message())};
  return {};
}

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

Error openListeners(asio::io_context& ioc, const std::string& host, int64_t port, Listeners* out,
                    int* chosen) {
  out->clear();
  if (port < 0 || port > 65535)
    return Error("listen tcp port " + std::to_string(port) + ": invalid port (not in 0-65535)");
  std::vector<asio::ip::address> addresses;
  if (host.empty()) {
    addresses = {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  } else {
    error_code ec;
    addresses = {asio::ip::make_address(host, ec)};
    if (ec) return Error("listen tcp " + host + ": " + ec.message());
  }
  // With port 0 the free port found on 127.0.0.1 may be taken on ::1; a few fresh tries find
  // one that is free on both.
  for (int attempt = 0;; ++attempt) {
    auto at = static_cast<unsigned short>(port);
    ListenError failed;
    for (const asio::ip::address& addr : addresses) {
      Listener& l = out->emplace_back(ioc);
      failed = openListener(tcp::endpoint(addr, at), &l.acceptor);
      if (failed.error) {
        out->pop_back();
        // Loopback's ::1 may be missing from the machine; 127.0.0.1 is enough then.
        if (host.empty() && addr.is_v6() && failed.kind == ListenFailure::kAddressMissing) {
          failed = {};
          continue;
        }
        break;
      }
      if (at == 0) {
        error_code ec;
        at = l.acceptor.local_endpoint(ec).port();
        if (ec) {
          failed = {Error("listen tcp: " + ec.message())};
          break;
        }
      }
    }
    if (!failed.error) {
      *chosen = at;
      return Error();
    }
    out->clear();
    if (port == 0 && failed.kind == ListenFailure::kPortTaken && attempt < 10) continue;
    return std::move(failed.error);
  }
}

Error closeListener(Listener& l) {
  l.pause.cancel();
  if (!l.acceptor.is_open()) return Error();
  error_code ec;
  l.acceptor.close(ec);
  if (ec) return Error("close listener: " + ec.message());
  return Error();
}

AcceptFailure acceptFailure(const error_code& ec) {
  namespace errc = boost::system::errc;
  // Compared as conditions, so that Windows' codes (WSAEMFILE, WSAENOBUFS, ERROR_OUTOFMEMORY...)
  // match as POSIX's do.
  static const errc::errc_t kOutOfResources[] = {errc::too_many_files_open,
                                                 errc::too_many_files_open_in_system,
                                                 errc::no_buffer_space, errc::not_enough_memory};
  static const errc::errc_t kThatConnection[] = {
      errc::connection_aborted, errc::connection_reset,
      errc::protocol_error,     errc::no_protocol_option,
      errc::network_down,       errc::network_unreachable,
      errc::host_unreachable,   errc::operation_not_supported,
      errc::interrupted};
  for (errc::errc_t e : kOutOfResources) {
    if (ec == e) return AcceptFailure::kOutOfResources;
  }
  for (errc::errc_t e : kThatConnection) {
    if (ec == e) return AcceptFailure::kThatConnection;
  }
  if (ec.category() == boost::system::system_category() && acceptLostConnection(ec.value()))
    return AcceptFailure::kThatConnection;
  return AcceptFailure::kFatal;
}

asio::awaitable<Error> acceptEach(Listener& l, std::function<bool()> goOn, TakeConnection take) {
  for (;;) {
    if (!l.acceptor.is_open() || !goOn()) co_return Error();
    // One connection per accept: between two, the loop runs whatever else is due (the reports
    // coming in, a shutdown, the stall timer), so a flood of connects holds none of them back.
    error_code ec;
    tcp::socket sock =
        co_await l.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // A connection that came with the close is not served.
      if (l.acceptor.is_open() && !keepFromChildren(sock.native_handle())) take(std::move(sock));
      continue;
    }
    // Closed, or cancelled: the top of the loop sees which.
    if (ec == asio::error::operation_aborted) continue;
    switch (acceptFailure(ec)) {
      case AcceptFailure::kThatConnection:
        continue;
      case AcceptFailure::kOutOfResources: {
        // Try again shortly instead of at once, which would find the same shortage; the
        // connections go on meanwhile, and may end and free some.
        l.pause.expires_after(std::chrono::milliseconds(10));
        error_code ignored;
        co_await l.pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      case AcceptFailure::kFatal:
        co_return Error("accept: " + ec.message());
    }
  }
}

void takeWaiting(Listener& l, const TakeConnection& take) {
  error_code ec;
  l.acceptor.non_blocking(true, ec);  // so that the last accept finds none instead of waiting
  if (ec) return;
  for (;;) {
    tcp::socket sock(l.acceptor.get_executor());
    l.acceptor.accept(sock, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      if (acceptFailure(ec) == AcceptFailure::kThatConnection) continue;
      break;  // the rest cannot be taken now
    }
    // On Windows the socket took over the listener's non-blocking mode; Asio's own accepted
    // sockets start blocking, and this one is served as they are.
    sock.non_blocking(false, ec);
    if (!keepFromChildren(sock.native_handle())) take(std::move(sock));
  }
  l.acceptor.non_blocking(false, ec);
}
