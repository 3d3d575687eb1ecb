// The frames on their way from the display to the screen's writer thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "frame_lock.h"

// Frames in the order they were drawn, waiting to be written, one after the other in one buffer.
// The writer takes all that wait at once and writes them with one write, and is woken only when
// it waits for them: frames drawn while it writes (a burst of records) cost the loop one copy
// each and no wake-up. While the writer keeps up, every frame put is taken once. While it does
// not (a console paused, a terminal stopped with Ctrl-S), the frames waiting are bounded: past
// kMaxWaitingBytes they give way to the newest, which shows every stream's latest record on its
// own.
class FrameQueue {
 public:
  static constexpr size_t kMaxWaitingBytes = 256 << 10;

  // Adds a copy of `frame` after the frames waiting; when they and it would pass the bound, it
  // takes the place of them all.
  void put(std::string_view frame) {
    std::lock_guard<FrameLock> lock(m_);
    if (waiting_.size() + frame.size() > kMaxWaitingBytes) waiting_.clear();
    waiting_ += frame;
    if (writerWaits_) {
      writerWaits_ = false;  // one wake-up for all the frames until it has taken them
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

  // Nothing more comes; the frames waiting are still taken.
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
  FrameLock m_;               // its condition: a frame waits, or the queue is closed
  std::string waiting_;       // the frames waiting, one after the other
  bool writerWaits_ = false;  // the writer is in take(), waiting for a frame
  bool closed_ = false;
  size_t wakeUps_ = 0;
};
