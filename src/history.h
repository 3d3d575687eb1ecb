// The last ten minutes of one stream's bitrate and speed, for the status page's picture: a fixed
// number of samples in a ring, so its size never grows with the run. Pure.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

// One sample every two seconds, 300 of them: ten minutes.
inline constexpr std::chrono::seconds kSampleInterval{2};
inline constexpr size_t kHistorySamples = 300;

class History {
 public:
  // A sample's values: bits per second and the speed ratio, NaN for none (an encoder not
  // running, or a block without the figure).
  struct Sample {
    float bitrate = NAN;
    float speed = NAN;
  };

  // Adds the newest sample; past kHistorySamples the oldest gives way.
  void add(Sample s);
  // How many samples are held: kHistorySamples once the ring is full.
  size_t size() const { return size_; }
  // The i-th of the samples held, the oldest at 0.
  Sample at(size_t i) const;

 private:
  std::array<float, kHistorySamples> bitrate_, speed_;
  uint16_t next_ = 0;  // where the next sample goes
  uint16_t size_ = 0;
};
