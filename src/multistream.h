// What the parts of the program share: the run settings, the progress record, the update queue
// between the progress endpoint and the display, and the way a stream key is shown.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

// Run settings: written by main before any other thread starts, read-only afterwards.
extern Config cfg;
extern std::string rtmpServer;
extern std::vector<std::string> streamKeys;
extern std::string videoFilePath;
extern std::string progressURL;  // "http://localhost:PORT/progress"

// The latest figures of one stream, always passed and stored as a copy.
struct streamData {
  std::string streamKey;
  std::string fps;
  std::string bitrate;
  std::string speed;
};

// An unbuffered queue: a send completes only when the receiver has taken the value. After
// close() the receiver gets nothing more, and a send returns false at once, dropping its value.
template <typename T>
class Chan {
 public:
  // Blocks until the receiver takes v (true) or the queue is closed (false).
  bool send(T v) {
    std::unique_lock<std::mutex> lock(mu_);
    slotFree_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(v);
    uint64_t ticket = ++put_;
    filled_.notify_one();
    taken_.wait(lock, [&] { return closed_ || takenCount_ >= ticket; });
    return takenCount_ >= ticket;
  }

  // Blocks until a value is sent, or returns nullopt once the queue is closed.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(mu_);
    filled_.wait(lock, [&] { return closed_ || slot_; });
    if (closed_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++takenCount_;
    // One wake for the sender whose value this was, one for the next sender in line: waking
    // every waiting sender each time would cost as much as there are streams.
    taken_.notify_all();
    slotFree_.notify_one();
    return v;
  }

  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    slot_.reset();
    slotFree_.notify_all();
    filled_.notify_all();
    taken_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable slotFree_;  // senders waiting for the empty slot
  std::condition_variable filled_;    // the receiver waiting for a value
  std::condition_variable taken_;     // the sender waiting for its value to be taken
  std::optional<T> slot_;
  uint64_t put_ = 0;         // values placed in the slot so far
  uint64_t takenCount_ = 0;  // values taken from it so far
  bool closed_ = false;
};

// The update queue from the progress handlers to the display.
extern Chan<streamData> printerChan;

// A stream key as it may be shown: the part before the first "?", every character (UTF-8 code
// point) but the last four replaced by "*". The whole key is a secret and is never shown.
std::string keyLabel(std::string_view key);

// "YYYY/MM/DD HH:MM:SS message", with a line end unless the message has one.
std::string fatalLine(std::string_view message, const std::tm& local);

// Writes fatalLine for the local time now to standard error in one write and ends the process
// at once with status 1. Nothing is cleaned up: other threads are still running.
[[noreturn]] void fatal(std::string_view message);
