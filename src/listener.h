// The listening side that the progress endpoint and the metrics listener share: sockets that no
// encoder inherits, on loopback or on one address, and the accept loop, which sorts what a failed
// accept means for it.
#pragma once

// Asio's awaitable.hpp uses std::exchange without including <utility> (Boost 1.74).
#include <utility>
//
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "error.h"

// What an accept that failed with a given error means for the accept loop.
enum class AcceptFailure {
  kThatConnection,  // the connection failed before it was taken: take the next one at once
  kOutOfResources,  // no descriptor or memory for it now: wait a little, then try again
  kFatal            // accepting cannot go on
};
// Sorts an accept's error `ec`, Windows' codes as POSIX's; never fails.
AcceptFailure acceptFailure(const boost::system::error_code& ec);

// "127.0.0.1:PORT", "[::1]:PORT": an endpoint as messages show it.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

// One listening socket and what its accept loop waits on.
struct Listener {
  explicit Listener(boost::asio::io_context& ioc) : acceptor(ioc), pause(ioc) {}
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer pause;  // while out of descriptors or memory
};
// A list: Asio's acceptors must not be moved once made (a moved one crashes when destroyed).
using Listeners = std::list<Listener>;

// Listens at `port` (0: a free one, the same on every socket) into *out, on the loop `ioc`: with
// an empty `host` on 127.0.0.1 and, where the machine has it, ::1, else on the IP address `host`
// alone. Stores the port listened on in *chosen. On failure returns the reason ("listen tcp
// ...": not an address, out of range, taken, ...) and *out holds no listener.
Error openListeners(boost::asio::io_context& ioc, const std::string& host, int64_t port,
                    Listeners* out, int* chosen);

// Closes `l`, which ends its pending accept and its pause. On failure returns the reason.
Error closeListener(Listener& l);

// What an accept loop hands each connection it takes to.
using TakeConnection = std::function<void(boost::asio::ip::tcp::socket)>;

// Accepts connections on `l`, one at a time, handing each to `take`, until `l` is closed or
// `goOn` (asked before each accept, and again after a cancelled one) says false. A connection an
// encoder could inherit, or that comes as `l` closes, is dropped; an accept that failed for its
// connection alone is passed over, one out of descriptors or memory tried again after 10 ms on
// l.pause. Returns success when it ended so, else the reason accepting cannot go on ("accept:
// ...").
boost::asio::awaitable<Error> acceptEach(Listener& l, std::function<bool()> goOn,
                                         TakeConnection take);

// Takes every connection waiting on `l` now, without waiting for more, and hands each to `take`
// as acceptEach does; for the end, when nothing more will connect. Never fails: what cannot be
// taken now is left.
void takeWaiting(Listener& l, const TakeConnection& take);
