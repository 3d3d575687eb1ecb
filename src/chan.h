// The update queue between threads: unbuffered, so a send completes only when the receiver has
// taken its value.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// An unbuffered queue of T. Senders wait in line, oldest first; the one receiver takes their
// values in that order. After close() the receiver gets nothing more, and a send fails at once,
// dropping its value. Destroying the queue drops the senders still in line without telling them:
// close() it first.
template <typename T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  ~Chan() {
    // One by one: a chain of owners freed from its head would recurse once per sender.
    while (first_) first_ = std::move(first_->next);
  }

  // Places v in line and returns at once, with no thread of its own waiting: done(true) runs on
  // the receiver's thread once v is taken, done(false) on the closing thread at close(), or at
  // once when the queue is already closed. done must be short and must not use this queue: the
  // receiver and the queue wait for it.
  void asyncSend(T v, std::function<void(bool)> done) {
    auto s = std::make_unique<Sender>(Sender{std::move(v), std::move(done), nullptr});
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_) {
        Sender* added = s.get();
        if (last_) {
          last_->next = std::move(s);
        } else {
          first_ = std::move(s);
        }
        last_ = added;
        if (receiverWaiting_) filled_.notify_one();
        return;
      }
    }
    completeSend(std::move(s), false);
  }

  // Blocks until the receiver takes v (true) or the queue is closed (false). For tests and
  // benchmarks: the program's own senders never hold a thread in a send.
  bool send(T v) {
    std::mutex mu;
    std::condition_variable ended;
    std::optional<bool> taken;
    asyncSend(std::move(v), [&](bool t) {
      // Notified under the lock: this send cannot see `taken`, return and end `ended` first.
      std::lock_guard<std::mutex> lock(mu);
      taken = t;
      ended.notify_one();
    });
    std::unique_lock<std::mutex> lock(mu);
    ended.wait(lock, [&] { return taken.has_value(); });
    return *taken;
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
    std::unique_ptr<Sender> s = std::move(first_);
    first_ = std::move(s->next);
    if (!first_) last_ = nullptr;
    lock.unlock();
    std::optional<T> v(std::move(s->value));
    completeSend(std::move(s), true);
    return v;
  }

  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    while (first_) {
      std::unique_ptr<Sender> s = std::move(first_);
      first_ = std::move(s->next);
      completeSend(std::move(s), false);
    }
    last_ = nullptr;
    filled_.notify_all();
  }

 private:
  // One send in line, from asyncSend until it is completed; each owns the one after it.
  struct Sender {
    T value;
    std::function<void(bool)> done;
    std::unique_ptr<Sender> next;
  };

  // Out of the line: frees `s`, then tells its sender whether its value was taken.
  static void completeSend(std::unique_ptr<Sender> s, bool taken) {
    std::function<void(bool)> done = std::move(s->done);
    s.reset();
    done(taken);
  }

  std::mutex mu_;
  std::condition_variable filled_;  // the receiver waiting for a sender
  bool receiverWaiting_ = false;
  std::unique_ptr<Sender> first_;  // senders in line, oldest first
  Sender* last_ = nullptr;
  bool closed_ = false;
};
