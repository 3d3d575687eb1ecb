// A lock with one condition, for the frames' hand-off between the loop and the screen's writer.
// One file per platform implements it.
#pragma once

#include <chrono>
#include <memory>

// std::mutex and std::condition_variable on POSIX. On Windows the system's slim lock and
// condition variable, which Wine serves inside the process: mingw's std ones go through
// winpthreads' semaphores and events, and under Wine each of their wake-ups and contended locks
// is a round trip to wineserver (four for every frame the writer takes). Meets BasicLockable,
// for std::lock_guard and std::unique_lock.
class FrameLock {
 public:
  FrameLock();
  ~FrameLock();
  FrameLock(const FrameLock&) = delete;
  FrameLock& operator=(const FrameLock&) = delete;

  void lock();
  void unlock();
  // With the lock held: lets it go until notified (or woken for no reason, as any condition
  // wait may be), then holds it again.
  void wait();
  // As wait(), and also back once `deadline` has passed (or soon after: on Windows the system's
  // timer may round the wait up to its tick).
  void waitUntil(std::chrono::steady_clock::time_point deadline);
  // Wakes every thread in wait().
  void notifyAll();

 private:
  struct State;
  std::unique_ptr<State> s_;
};
