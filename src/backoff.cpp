// The wait before a stream starts again.
#include "backoff.h"

#include <algorithm>

std::chrono::seconds Backoff::afterEnd(std::chrono::steady_clock::time_point started,
                                       std::chrono::steady_clock::time_point lastAdvance) {
  // An advance exactly kSteady after the start already resets the wait.
  if (lastAdvance - started >= kSteady) last_ = std::chrono::seconds(0);
  // Repeated early ends give 1, 2, 4, 8, 16, then 30 seconds, where doubling would give 32.
  last_ = last_.count() == 0 ? kFirst : std::min(last_ * 2, kCap);
  return last_;
}
