// The update queue: a send completes only when its value is taken, senders in line are taken
// oldest first, and close ends everyone's wait.
#include "chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Chan, SendWaitsUntilTaken) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(7));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent) << "a send completes only when the value is taken";
  EXPECT_EQ(ch.recv(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, CloseReleasesEveryone) {
  Chan<int> ch;
  std::thread receiver([&] { EXPECT_EQ(ch.recv(), std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.close();
  receiver.join();

  Chan<int> ch2;
  std::thread waitingSender([&] { EXPECT_FALSE(ch2.send(1)) << "value placed, never taken"; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch2.close();
  waitingSender.join();
  EXPECT_FALSE(ch2.send(2)) << "send after close returns at once";
  EXPECT_EQ(ch2.recv(), std::nullopt);
}

// Senders waiting in line: taking a value completes that send alone; close ends the others'.
// The first is placed with asyncSend, which returns once it is in line: the second, started
// after it, is behind it.
TEST(Chan, TakesInLineAndCloseEndsTheRest) {
  Chan<int> ch;
  std::vector<int> done1;
  ch.asyncSend(1, [&](bool taken) { done1.push_back(taken); });
  std::atomic<int> result2{-1};
  std::thread second([&] { result2 = ch.send(2); });
  EXPECT_EQ(ch.recv(), 1) << "the first in line is taken first";
  EXPECT_EQ(done1, std::vector<int>{1});
  EXPECT_EQ(result2, -1) << "the second send still waits";
  ch.close();
  second.join();
  EXPECT_EQ(result2, 0) << "closed before its value was taken";
  EXPECT_EQ(done1, std::vector<int>{1}) << "a send is finished once";
}

// An asynchronous send waits in the same line as blocking ones, returns at once, and its done
// runs once: true when its value is taken, false when the queue closes first or was closed.
TEST(Chan, AsyncSendInLine) {
  Chan<int> ch;
  std::vector<std::string> events;
  ch.asyncSend(1, [&](bool taken) { events.push_back("1:" + std::to_string(taken)); });
  std::atomic<int> blocking{-1};
  std::thread sender([&] { blocking = ch.send(2); });
  // Time enough for the blocking sender to be in line, even on a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ch.asyncSend(3, [&](bool taken) { events.push_back("3:" + std::to_string(taken)); });
  EXPECT_TRUE(events.empty()) << "nothing taken yet";
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(events, std::vector<std::string>{"1:1"});
  EXPECT_EQ(ch.recv(), 2);
  sender.join();
  EXPECT_EQ(blocking, 1);
  ch.asyncSend(4, [&](bool taken) { events.push_back("4:" + std::to_string(taken)); });
  EXPECT_EQ(ch.recv(), 3);
  ch.close();
  ch.asyncSend(5, [&](bool taken) { events.push_back("5:" + std::to_string(taken)); });
  EXPECT_EQ(events, (std::vector<std::string>{"1:1", "3:1", "4:0", "5:0"}));
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Chan, ManySendersOneReceiver) {
  Chan<int> ch;
  constexpr int kSenders = 8, kEach = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ch.send(s * kEach + i));
    });
  }
  std::vector<int> got;
  for (int i = 0; i < kSenders * kEach; ++i) got.push_back(*ch.recv());
  for (auto& t : senders) t.join();
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kSenders * kEach; ++i) ASSERT_EQ(got[i], i) << "lost or duplicated";
}

}  // namespace
