// The interrupt watcher on POSIX: SIGINT taken over once watched.
#include "interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// After watchInterrupt, SIGINT no longer ends the process and runs the callback, once.
TEST(Interrupt, FirstInterruptRunsTheCallback) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  ASSERT_EQ(watchInterrupt([&] {
              std::lock_guard<std::mutex> lock(mu);
              ++calls;
              cv.notify_all();
            }).message(),
            "");
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, std::chrono::seconds(60), [&] { return calls > 0; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
