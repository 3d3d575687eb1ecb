// What the parts of the program share: the run settings, the progress record, the update queue
// between the progress endpoint and the display, and the way a stream key is shown.
#pragma once

#include <condition_variable>
#include <ctime>
#include <functional>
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
// Senders wait in line, each on a wake-up of its own: a value taken wakes its sender alone, and a
// receiver with senders in line takes the next value without waiting. An asynchronous send waits
// in the same line without a thread of its own.
template <typename T>
class Chan {
 public:
  // Blocks until the receiver takes v (true) or the queue is closed (false).
  bool send(T v) {
    Sender self(&v);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return false;
      enqueue(&self);
    }
    // On a lock of its own, so that the wake-up does not contend with the other senders.
    std::unique_lock<std::mutex> lock(self.mu);
    self.wake.wait(lock, [&] { return self.state != kWaiting; });
    return self.state == kTaken;
  }

  // Places v in line and returns at once; done(true) runs on the receiver's thread once v is
  // taken, done(false) on the closing thread at close(), or at once when the queue is closed.
  // done must be short and must not use this queue: the receiver and the queue wait for it.
  void asyncSend(T v, std::function<void(bool)> done) {
    auto* self = new Sender(nullptr);
    self->owned.emplace(std::move(v));
    self->value = &*self->owned;
    self->done = std::move(done);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_) {
        enqueue(self);
        return;
      }
    }
    self->finish(kClosed);
  }

  // Blocks until a value is sent, or returns nullopt once the queue is closed.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!closed_ && !first_) {
      receiverWaiting_ = true;
      filled_.wait(lock);
      receiverWaiting_ = false;
    }
    if (closed_) return std::nullopt;
    Sender* s = first_;
    first_ = s->next;
    if (!first_) last_ = nullptr;
    lock.unlock();
    // Out of the line, `s` is ours until its state changes; its sender still waits.
    std::optional<T> v(std::move(*s->value));
    s->finish(kTaken);
    return v;
  }

  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (Sender* s = first_; s;) {
      Sender* next = s->next;  // `s` may end as soon as it is finished
      s->finish(kClosed);
      s = next;
    }
    first_ = last_ = nullptr;
    filled_.notify_all();
  }

 private:
  enum State { kWaiting, kTaken, kClosed };
  // One waiting send: on its sender's stack for as long as a blocking send lasts, or, for an
  // asynchronous one, on the heap holding its value until it is finished.
  struct Sender {
    explicit Sender(T* v) : value(v) {}
    T* value;
    Sender* next = nullptr;
    State state = kWaiting;
    std::mutex mu;
    std::condition_variable wake;
    std::optional<T> owned;          // an asynchronous send's value
    std::function<void(bool)> done;  // set for an asynchronous send
    // Under its lock: the sender cannot see the new state and return, ending this Sender, before
    // the notify is done.
    void finish(State to) {
      if (done) {
        std::function<void(bool)> d = std::move(done);
        delete this;
        d(to == kTaken);
        return;
      }
      std::lock_guard<std::mutex> lock(mu);
      state = to;
      wake.notify_one();
    }
  };

  // Under mu_.
  void enqueue(Sender* s) {
    if (last_) {
      last_->next = s;
    } else {
      first_ = s;
    }
    last_ = s;
    if (receiverWaiting_) filled_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable filled_;  // the receiver waiting for a sender
  bool receiverWaiting_ = false;
  Sender* first_ = nullptr;  // senders in line, oldest first
  Sender* last_ = nullptr;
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
