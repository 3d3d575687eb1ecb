// The frames' lock on Windows: a slim reader/writer lock, taken exclusively, and a condition
// variable.
#include <windows.h>

#include "frame_lock.h"

struct FrameLock::State {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
};

FrameLock::FrameLock() : s_(std::make_unique<State>()) {}
FrameLock::~FrameLock() = default;

void FrameLock::lock() { AcquireSRWLockExclusive(&s_->lock); }
void FrameLock::unlock() { ReleaseSRWLockExclusive(&s_->lock); }

void FrameLock::wait() { SleepConditionVariableSRW(&s_->changed, &s_->lock, INFINITE, 0); }

void FrameLock::waitUntil(std::chrono::steady_clock::time_point deadline) {
  // Whole milliseconds, rounded up, so that the wait does not end before the deadline; none once
  // it has passed.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  DWORD ms = left.count() < INFINITE ? static_cast<DWORD>(left.count()) : INFINITE - 1;
  SleepConditionVariableSRW(&s_->changed, &s_->lock, ms, 0);
}

void FrameLock::notifyAll() { WakeAllConditionVariable(&s_->changed); }
