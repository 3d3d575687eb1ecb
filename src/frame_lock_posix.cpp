// The frames' lock on POSIX: the standard library's mutex and condition variable.
#include <condition_variable>
#include <mutex>

#include "frame_lock.h"

struct FrameLock::State {
  std::mutex mu;
  std::condition_variable changed;
};

FrameLock::FrameLock() : s_(std::make_unique<State>()) {}
FrameLock::~FrameLock() = default;

void FrameLock::lock() { s_->mu.lock(); }
void FrameLock::unlock() { s_->mu.unlock(); }

void FrameLock::wait() {
  // The caller holds the lock and keeps it: adopted here, and handed back as it was.
  std::unique_lock<std::mutex> held(s_->mu, std::adopt_lock);
  s_->changed.wait(held);
  held.release();
}

void FrameLock::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> held(s_->mu, std::adopt_lock);
  s_->changed.wait_until(held, deadline);
  held.release();
}

void FrameLock::notifyAll() { s_->changed.notify_all(); }
