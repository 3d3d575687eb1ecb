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

void FrameLock::notifyAll() { WakeAllConditionVariable(&s_->changed); }
