// The monitor on POSIX: the standard library's mutex and condition variable.
#include <condition_variable>
#include <mutex>

#include "monitor.h"

struct Monitor::State {
  std::mutex mu;
  std::condition_variable changed;
};

Monitor::Monitor() : s_(std::make_unique<State>()) {}
Monitor::~Monitor() = default;

void Monitor::lock() { s_->mu.lock(); }
void Monitor::unlock() { s_->mu.unlock(); }

void Monitor::wait() {
  // The caller holds the lock and keeps it: adopted here, and handed back as it was.
  std::unique_lock<std::mutex> held(s_->mu, std::adopt_lock);
  s_->changed.wait(held);
  held.release();
}

void Monitor::notifyAll() { s_->changed.notify_all(); }
