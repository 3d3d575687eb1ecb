// Starting a thread of our own: the one place where the library's refusal to start one (no
// memory for its stack, a thread limit) becomes an Error.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "error.h"

// Starts `body` on a thread of its own into *out, which holds no thread yet. On failure returns
// the system's reason; *out still holds none and `body` never runs.
template <typename Body>
Error startThread(Body&& body, std::thread* out) {
  try {
    *out = std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  return Error();
}

// Starts `body` on a thread that nobody joins: it runs to its own end or the process's. On
// failure returns the reason, as startThread.
template <typename Body>
Error startDetached(Body&& body) {
  std::thread t;
  if (Error e = startThread(std::forward<Body>(body), &t)) return e;
  t.detach();
  return Error();
}
