// The frames on their way from the display to the screen's writer thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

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
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes_ + frame.size() > kMaxWaitingBytes) {
      waiting_.clear();
      bytes_ = 0;
    }
    waiting_.emplace_back(frame);
    bytes_ += frame.size();
    ready_.notify_one();
  }

  // Blocks until a frame waits and moves the oldest into *frame; false once closed with none
  // left.
  bool take(std::string* frame) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
    if (waiting_.empty()) return false;
    *frame = std::move(waiting_.front());
    waiting_.pop_front();
    bytes_ -= frame->size();
    return true;
  }

  // Nothing more comes; the frames waiting are still taken.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> waiting_;
  size_t bytes_ = 0;  // of the frames waiting
  bool closed_ = false;
};
