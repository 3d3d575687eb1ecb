// The frames on their way from the display to the screen's writer thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "frame_lock.h"

// Frames in the order they were drawn, waiting to be written, one after the other in one buffer.
// The writer takes all that wait at once and writes them with one write, and is woken only when
// it waits for them: frames drawn while it writes or rests after a write (pauseUntil) cost the
// loop one copy each and no wake-up, until they fill half the bound below, which ends the rest
// (a burst of records: the rest must not make frames give way). While the writer keeps up, every
// frame put is taken once. While it does not (a console paused, a terminal stopped with Ctrl-S),
// the frames waiting are bounded: past kMaxWaitingBytes they give way to the newest, which shows
// every stream's latest record on its own.
class FrameQueue {
 public:
  static constexpr size_t kMaxWaitingBytes = 256 << 10;
  // Frames waiting that end the writer's rest.
  static constexpr size_t kPauseEndBytes = kMaxWaitingBytes / 2;

  // Adds a copy of `frame` after the frames waiting; when they and it would pass the bound, it
  // takes the place of them all.
  void put(std::string_view frame) {
    std::lock_guard<FrameLock> lock(m_);
    if (waiting_.size() + frame.size() > kMaxWaitingBytes) waiting_.clear();
    waiting_ += frame;
    if (writerWaits_ || (writerPauses_ && waiting_.size() >= kPauseEndBytes)) {
      // One wake-up for all the frames until it has taken them.
      writerWaits_ = false;
      writerPauses_ = false;
      m_.notifyAll();
      ++wakeUps_;
    }
  }

  // Blocks until a frame waits, then moves every frame waiting, in order and whole, into
  // *frames (whose earlier content goes); false once closed with none left.
  bool take(std::string* frames) {
    frames->clear();
    std::lock_guard<FrameLock> lock(m_);
    while (!closed_ && waiting_.empty()) {
      writerWaits_ = true;
      m_.wait();
    }
    writerWaits_ = false;
    if (waiting_.empty()) return false;
    // The two buffers trade places and keep their room: no allocation once both have grown.
    frames->swap(waiting_);
    return true;
  }

  // The writer's rest between a write and its next take: returns once `deadline` has passed, the
  // frames waiting fill kPauseEndBytes, or the queue is closed. A frame put meanwhile waits, and
  // until then wakes nothing.
  void pauseUntil(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<FrameLock> lock(m_);
    while (!closed_ && waiting_.size() < kPauseEndBytes &&
           std::chrono::steady_clock::now() < deadline) {
      writerPauses_ = true;
      m_.waitUntil(deadline);
    }
    writerPauses_ = false;
  }

  // Nothing more comes; the frames waiting are still taken, and a pause ends at once.
  void close() {
    std::lock_guard<FrameLock> lock(m_);
    closed_ = true;
    m_.notifyAll();
  }

  // How many times put() has woken the writer: for the tests and benchmarks.
  size_t wakeUps() {
    std::lock_guard<FrameLock> lock(m_);
    return wakeUps_;
  }

 private:
  // Its condition: a frame waits while the writer waits for one, the frames waiting end its
  // pause, or the queue is closed.
  FrameLock m_;
  std::string waiting_;        // the frames waiting, one after the other
  bool writerWaits_ = false;   // the writer is in take(), waiting for a frame
  bool writerPauses_ = false;  // the writer is in pauseUntil()
  bool closed_ = false;
  size_t wakeUps_ = 0;
};
