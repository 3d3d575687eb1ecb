// The monitor on Windows: a slim reader/writer lock, taken exclusively, and a condition variable.
#include <windows.h>

#include "monitor.h"

struct Monitor::State {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
};

Monitor::Monitor() : s_(std::make_unique<State>()) {}
Monitor::~Monitor() = default;

void Monitor::lock() { AcquireSRWLockExclusive(&s_->lock); }
void Monitor::unlock() { ReleaseSRWLockExclusive(&s_->lock); }

void Monitor::wait() { SleepConditionVariableSRW(&s_->changed, &s_->lock, INFINITE, 0); }

void Monitor::notifyAll() { WakeAllConditionVariable(&s_->changed); }
