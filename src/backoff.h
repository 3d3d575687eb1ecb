// How long a stream waits before its encoder starts again: a short first wait, twice as long after
// each end that follows a start soon, up to a cap, and the first again once a stream has moved on
// for a while. Pure: the caller gives every time.
#pragma once

#include <chrono>

class Backoff {
 public:
  // The first wait: a platform's ingest that restarts, or one dropped connection, is back within
  // it, and a channel stays dark for little more.
  static constexpr std::chrono::seconds kFirst{1};
  // The longest wait: a server back after an outage is found within it, while two starts a minute
  // are no load on a server that is down or on a key it refuses.
  static constexpr std::chrono::seconds kCap{30};
  // How long an encoder must have moved on (out_time forward, from its start to its last advance)
  // for its end to count as a new failure rather than the same one again: longer than the cap, so
  // a key that fails a while after each start still backs off.
  static constexpr std::chrono::seconds kSteady{60};

  // The wait after an encoder that started at `started` and last moved its out_time forward at
  // `lastAdvance` (`started` when it never did, or could not start) has ended. Each call is one
  // end: the next wait grows from this one.
  std::chrono::seconds afterEnd(std::chrono::steady_clock::time_point started,
                                std::chrono::steady_clock::time_point lastAdvance);

 private:
  std::chrono::seconds last_{0};  // 0: no wait since the last reset
};
