#include "display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "multistream.h"

namespace {

using Map = std::unordered_map<std::string, streamData>;

TEST(RenderFrame, Lines) {
  const std::string clear = "\033[H\033[2J";
  static const struct {
    const char* name;
    std::vector<std::string> keys;
    Map data;
    bool color;
    std::string want;
  } cases[] = {
      {"nothing stored yet", {"aaaaa1"}, {}, false, clear},
      {"configured order, not arrival order",
       {"bbbbb2", "aaaaa1"},
       {{"aaaaa1", {"aaaaa1", "30", "8000kbits/s", "1x"}},
        {"bbbbb2", {"bbbbb2", "29.97", "7999.1kbits/s", "0.99x"}}},
       false,
       clear + "**bbb2: fps: 29.97, bitrate: 7999.1kbits/s, speed: 0.99x\n" +
           "**aaa1: fps: 30, bitrate: 8000kbits/s, speed: 1x\n"},
      {"key without a record gets no line",
       {"aaaaa1", "ccccc3"},
       {{"ccccc3", {"ccccc3", "1", "2", "3"}}},
       false,
       clear + "**ccc3: fps: 1, bitrate: 2, speed: 3\n"},
      {"duplicated key, two identical lines",
       {"dup12345", "dup12345"},
       {{"dup12345", {"dup12345", "25", "6000kbits/s", "1.01x"}}},
       false,
       clear + "****2345: fps: 25, bitrate: 6000kbits/s, speed: 1.01x\n" +
           "****2345: fps: 25, bitrate: 6000kbits/s, speed: 1.01x\n"},
      {"colour codes",
       {"key12345"},
       {{"key12345", {"key12345", "30", "8000kbits/s", "1x"}}},
       true,
       clear + "****2345: fps: \033[32m30\033[0m, bitrate: \033[33m8000kbits/s\033[0m, speed: "
               "\033[36m1x\033[0m\n"},
      {"empty values with colour",
       {"key12345"},
       {{"key12345", {"key12345", "", "", ""}}},
       true,
       clear +
           "****2345: fps: \033[32m\033[0m, bitrate: \033[33m\033[0m, speed: \033[36m\033[0m\n"},
      {"empty values without colour",
       {"key12345"},
       {{"key12345", {"key12345", "", "", ""}}},
       false,
       clear + "****2345: fps: , bitrate: , speed: \n"},
      {"label of a key with a query",
       {"live_abcdef?bandwidth=1"},
       {{"live_abcdef?bandwidth=1", {"live_abcdef?bandwidth=1", "30", "1", "1x"}}},
       false,
       clear + "*******cdef: fps: 30, bitrate: 1, speed: 1x\n"},
      {"values exactly as sent",
       {"key12345"},
       {{"key12345", {"key12345", " 30.000 ", "N/A", "%s\033[31m"}}},
       false,
       clear + "****2345: fps:  30.000 , bitrate: N/A, speed: %s\033[31m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderFrame(c.keys, c.data, c.color), c.want) << c.name;
}

// The kept screen draws, after every record, the frame renderFrame draws from all records so far.
TEST(Screen, SameFrameAsRenderFrame) {
  static const struct {
    const char* name;
    std::vector<std::string> keys;
    bool color;
    std::vector<streamData> records;
  } cases[] = {
      {"one stream, values growing and shrinking",
       {"key12345"},
       false,
       {{"key12345", "0.00", "N/A", "   0x"},
        {"key12345", "30.68", "5165.4kbits/s", "0.389x"},
        {"key12345", "", "", ""}}},
      {"middle line changes length, later lines move",
       {"aaaaa1", "bbbbb2", "ccccc3"},
       true,
       {{"ccccc3", "1", "2", "3"},
        {"aaaaa1", "1", "2", "3"},
        {"bbbbb2", "29.97", "7999.1kbits/s", "0.99x"},
        {"bbbbb2", "3", "", "1x"},
        {"ccccc3", "30", "8000kbits/s", "1.001x"}}},
      {"unknown key changes nothing",
       {"aaaaa1"},
       false,
       {{"zzzzz9", "1", "1", "1"}, {"aaaaa1", "1", "2", "3"}, {"zzzzz9", "4", "4", "4"}}},
      {"key listed twice, both lines from one record",
       {"dup12345", "other123", "dup12345"},
       true,
       {{"dup12345", "25", "6000kbits/s", "1.01x"},
        {"other123", "1", "2", "3"},
        {"dup12345", "2", "6", "1x"}}},
      {"empty key and a key with a query",
       {"", "live_abcdef?bandwidth=1"},
       false,
       {{"live_abcdef?bandwidth=1", "30", "1", "1x"}, {"", "1", "2", "3"}}},
  };
  for (const auto& c : cases) {
    Screen screen(c.keys, c.color);
    Map stored;
    EXPECT_EQ(screen.frame(), renderFrame(c.keys, stored, c.color)) << c.name << ", at the start";
    for (size_t i = 0; i < c.records.size(); ++i) {
      const streamData& d = c.records[i];
      bool configured = std::find(c.keys.begin(), c.keys.end(), d.streamKey) != c.keys.end();
      EXPECT_EQ(screen.update(d), configured) << c.name << ", record " << i;
      if (configured) stored[d.streamKey] = d;
      EXPECT_EQ(screen.frame(), renderFrame(c.keys, stored, c.color))
          << c.name << ", after record " << i;
    }
  }
}

TEST(ColorRule, Table) {
  static const struct {
    const char* noColor;
    const char* term;
    bool terminal;
    bool want;
  } cases[] = {
      {nullptr, "xterm-256color", true, true},
      {nullptr, nullptr, true, true},
      {"", "xterm", true, true},  // set but empty does not count
      {"1", "xterm", true, false},
      {"0", "xterm", true, false},
      {nullptr, "dumb", true, false},
      {nullptr, "Dumb", true, true},
      {nullptr, "xterm", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colorAllowed(c.noColor, c.term, c.terminal), c.want)
        << "NO_COLOR=" << (c.noColor ? c.noColor : "(unset)")
        << " TERM=" << (c.term ? c.term : "(unset)") << " terminal=" << c.terminal;
  }
}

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
TEST(Chan, TakesInLineAndCloseEndsTheRest) {
  Chan<int> ch;
  std::atomic<int> result1{-1}, result2{-1};
  std::thread first([&] { result1 = ch.send(1); });
  // Time enough for the first sender to be in line, even on a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread second([&] { result2 = ch.send(2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ch.recv(), 1) << "the first in line is taken first";
  first.join();
  EXPECT_EQ(result1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result2, -1) << "the second send still waits";
  ch.close();
  second.join();
  EXPECT_EQ(result2, 0) << "closed before its value was taken";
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

// printer on its own queue, frames collected instead of written.
TEST(Printer, DrawsOnlyConfiguredKeys) {
  streamKeys = {"first-key", "second-key"};
  Chan<streamData> ch;
  std::vector<std::string> frames;
  std::thread display([&] { printer(ch, [&](std::string_view f) { frames.emplace_back(f); }); });

  ch.send({"unknown-key", "1", "1", "1"});
  ch.send({"second-key", "2", "20", "2x"});
  ch.send({"unknown-key", "1", "1", "1"});
  ch.send({"first-key", "1", "10", "1x"});
  ch.send({"second-key", "3", "30", "3x"});
  ch.close();
  display.join();
  EXPECT_FALSE(ch.send({"first-key", "9", "9", "9"}));

  const std::string clear = "\033[H\033[2J";
  std::vector<std::string> want = {
      clear + "******-key: fps: 2, bitrate: 20, speed: 2x\n",
      clear + "*****-key: fps: 1, bitrate: 10, speed: 1x\n" +
          "******-key: fps: 2, bitrate: 20, speed: 2x\n",
      clear + "*****-key: fps: 1, bitrate: 10, speed: 1x\n" +
          "******-key: fps: 3, bitrate: 30, speed: 3x\n",
  };
  EXPECT_EQ(frames, want);
  streamKeys.clear();
}

}  // namespace
