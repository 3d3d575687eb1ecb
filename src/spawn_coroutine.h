// The one way work starts on the loop: a coroutine of its own, whose failure goes to the one
// place its starter names.
#pragma once

// Asio's awaitable.hpp uses std::exchange without including <utility> (Boost 1.74).
#include <utility>
//
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "error.h"

// The reason of what escaped a coroutine: its what(), "unknown error" for what has none.
Error escapedError(std::exception_ptr e);

// Starts the coroutine that `start()` makes (an asio::awaitable<void>) on `loop`. Our code fails
// with values, so what can escape it is Asio's or Beast's want of memory: then, or when it cannot
// even be made, `failed` gets the reason, as an Error: on the loop, or at once on this thread for
// one that could not start. Nothing else is told of its end.
template <typename Start, typename Failed>
void spawn(boost::asio::io_context& loop, Start start, Failed failed) {
  try {
    boost::asio::co_spawn(loop, start(), [failed](std::exception_ptr e) {
      if (e) failed(escapedError(e));
    });
  } catch (...) {
    failed(escapedError(std::current_exception()));
  }
}
