// A stream's ring of samples.
#include "history.h"

void History::add(Sample s) {
  bitrate_[next_] = s.bitrate;
  speed_[next_] = s.speed;
  next_ = static_cast<uint16_t>((next_ + 1) % kHistorySamples);
  if (size_ < kHistorySamples) ++size_;
}

History::Sample History::at(size_t i) const {
  // Adding kHistorySamples keeps the difference from going below zero. Full with next_ at 5, the
  // oldest is at 5.
  size_t p = (next_ + kHistorySamples - size_ + i) % kHistorySamples;
  return {bitrate_[p], speed_[p]};
}
