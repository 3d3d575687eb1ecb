// The frames on their way from the display to the screen's writer thread.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "frame_lock.h"

// Frames in the order they were drawn, waiting to be written. While the writer keeps up, every
// frame put is taken. While it does not (a console paused, a terminal stopped with Ctrl-S), the
// frames waiting are bounded: past kMaxWaitingBytes they give way to the newest, which shows
// every stream's latest record on its own.
class FrameQueue {
 public:
  static constexpr size_t kMaxWaitingBytes = 256 << 10;

  // Adds a copy of `frame` after the frames waiting; when they and it would pass the bound, it
  // takes the place of them all.
  void put(std::string_view frame) {
    std::lock_guard<FrameLock> lock(m_);
    if (bytes_ + frame.size() > kMaxWaitingBytes) {
      waiting_.clear();
      bytes_ = 0;
    }
    waiting_.emplace_back(frame);
    bytes_ += frame.size();
    m_.notifyAll();  // the one writer
  }

  // Blocks until a frame waits and moves the oldest into *frame; false once closed with none
  // left.
  bool take(std::string* frame) {
    std::lock_guard<FrameLock> lock(m_);
    while (!closed_ && waiting_.empty()) m_.wait();
    if (waiting_.empty()) return false;
    *frame = std::move(waiting_.front());
    waiting_.pop_front();
    bytes_ -= frame->size();
    return true;
  }

  // Nothing more comes; the frames waiting are still taken.
  void close() {
    std::lock_guard<FrameLock> lock(m_);
    closed_ = true;
    m_.notifyAll();
  }

 private:
  FrameLock m_;  // its condition: a frame waits, or the queue is closed
  std::deque<std::string> waiting_;
  size_t bytes_ = 0;  // of the frames waiting
  bool closed_ = false;
};
