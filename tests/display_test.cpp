// Rendering the status screen, the colour rule, the printer and the screen's writer.
#include "display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "frame_queue.h"
#include "multistream.h"

namespace {

using Map = std::unordered_map<std::string, streamData>;

// The frames of what the writer wrote, each from its clear sequence on.
std::vector<std::string> splitFrames(std::string_view written) {
  std::vector<std::string> frames;
  for (size_t at = written.find(kClearScreen); at != std::string_view::npos;) {
    size_t next = written.find(kClearScreen, at + kClearScreen.size());
    frames.emplace_back(written.substr(at, next - at));
    at = next;
  }
  return frames;
}

std::string lastFrame(std::string_view written) {
  std::vector<std::string> frames = splitFrames(written);
  return frames.empty() ? "" : frames.back();
}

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

// The printer shows, after every record kept, the frame renderFrame draws from all records so far,
// and nothing for a record of a key not configured.
TEST(Printer, SameFrameAsRenderFrame) {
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
    std::vector<std::string> shown;
    Printer printer(c.keys, c.color, [&](std::string_view f) { shown.emplace_back(f); });
    Map stored;
    EXPECT_EQ(printer.frame(), renderFrame(c.keys, stored, c.color)) << c.name << ", at the start";
    for (size_t i = 0; i < c.records.size(); ++i) {
      const streamData& d = c.records[i];
      bool configured = std::find(c.keys.begin(), c.keys.end(), d.streamKey) != c.keys.end();
      shown.clear();
      printer.print(d);
      if (configured) stored[d.streamKey] = d;
      EXPECT_EQ(shown, configured ? std::vector<std::string>{renderFrame(c.keys, stored, c.color)}
                                  : std::vector<std::string>{})
          << c.name << ", after record " << i;
      EXPECT_EQ(printer.frame(), renderFrame(c.keys, stored, c.color))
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

// Frames waiting are taken all at once, in order; past the bound they give way to the newest,
// whole, even one larger than the bound itself.
TEST(FrameQueue, InOrderAndBounded) {
  const size_t third = FrameQueue::kMaxWaitingBytes / 3;
  FrameQueue q;
  q.put("a");
  q.put("b");
  std::string f;
  ASSERT_TRUE(q.take(&f));
  EXPECT_EQ(f, "ab");
  q.put("c");
  ASSERT_TRUE(q.take(&f));
  EXPECT_EQ(f, "c") << "a frame taken is not taken again";

  q.put(std::string(third, '1'));
  q.put(std::string(third, '2'));
  q.put(std::string(third, '3'));
  q.put("4");                      // still within the bound
  q.put(std::string(third, '5'));  // past it: only this one waits
  q.put("6");
  ASSERT_TRUE(q.take(&f));
  EXPECT_EQ(f, std::string(third, '5') + "6");

  const size_t huge = 2 * FrameQueue::kMaxWaitingBytes;
  q.put(std::string(huge, '7'));  // alone, and whole
  ASSERT_TRUE(q.take(&f));
  EXPECT_EQ(f, std::string(huge, '7'));
  q.close();
  EXPECT_FALSE(q.take(&f)) << "closed, nothing waits";
}

// The frames drawn while the writer writes wake it not at all: it takes them together when its
// write returns, and writes them with one write.
TEST(FrameQueue, OneWakeUpAndOneWritePerBatch) {
  FrameQueue q;
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, released = false;
  std::vector<std::string> writes;
  std::thread writer([&] {
    writeFrames(q, [&](std::string_view f) {
      std::unique_lock<std::mutex> lock(mu);
      writes.emplace_back(f);
      writing = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    });
  });
  q.put("1");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return writing; }));
  }
  q.put("2");
  q.put("3");
  q.put("4");
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  q.close();
  writer.join();
  EXPECT_EQ(writes, (std::vector<std::string>{"1", "234"}));
  // The first frame woke the writer if it was already waiting; the three after it, none.
  EXPECT_LE(q.wakeUps(), 1u);
}

// After each write the writer rests before it takes again: the frames put meanwhile wake it not at
// all, and once the pause ends it takes them together and writes them with one write, in order.
// The pause here is the test's, held until released.
TEST(FrameQueue, FramesPutDuringThePauseGoInOneWrite) {
  FrameQueue q;
  std::mutex mu;
  std::condition_variable cv;
  bool pausing = false, released = false;
  std::vector<std::string> writes;
  std::thread writer([&] {
    writeFrames(
        q,
        [&](std::string_view f) {
          std::lock_guard<std::mutex> lock(mu);
          writes.emplace_back(f);
          cv.notify_all();
        },
        [&](std::chrono::steady_clock::time_point) {
          std::unique_lock<std::mutex> lock(mu);
          pausing = true;
          cv.notify_all();
          cv.wait(lock, [&] { return released; });
        });
  });
  q.put("1");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return pausing; }));
  }
  const size_t wokenBefore = q.wakeUps();
  q.put("2");
  q.put("3");
  q.put("4");
  EXPECT_EQ(q.wakeUps(), wokenBefore) << "a frame put during the pause woke the writer";
  {
    std::unique_lock<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return writes.size() == 2; }));
  }
  EXPECT_EQ(q.wakeUps(), wokenBefore) << "the frames waiting after the pause are taken unwoken";
  q.close();
  writer.join();
  EXPECT_EQ(writes, (std::vector<std::string>{"1", "234"}));
}

// The screen's writer on a thread of its own, each write recorded, resting after each write in
// the queue's own pause of an hour, which only a close or half the bound ends.
class RestingWriter {
 public:
  explicit RestingWriter(FrameQueue& q)
      : thread_([this, &q] {
          writeFrames(
              q,
              [this](std::string_view f) {
                std::lock_guard<std::mutex> lock(mu_);
                writes_.emplace_back(f);
                cv_.notify_all();
              },
              [this, &q](std::chrono::steady_clock::time_point) {
                {
                  std::lock_guard<std::mutex> lock(mu_);
                  ++pauses_;
                  cv_.notify_all();
                }
                q.pauseUntil(std::chrono::steady_clock::now() + std::chrono::hours(1));
              });
        }) {}

  // Whether the writer came to its first pause, or made `n` writes, within 20 s.
  bool pausing() {
    return waitFor([this] { return pauses_ > 0; });
  }
  bool wrote(size_t n) {
    return waitFor([this, n] { return writes_.size() >= n; });
  }
  // Once the queue is closed: every write, in order.
  std::vector<std::string> join() {
    thread_.join();
    return writes_;
  }

 private:
  template <typename Done>
  bool waitFor(Done done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), done);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t pauses_ = 0;
  std::vector<std::string> writes_;
  std::thread thread_;  // last: it starts once the rest is made
};

// The queue's own pause: a close ends it at once (here a pause of an hour), and the frames put
// during it are written, in one write; a deadline already passed holds the writer not at all.
TEST(FrameQueue, CloseEndsThePause) {
  FrameQueue q;
  q.pauseUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  RestingWriter writer(q);
  q.put("1");
  ASSERT_TRUE(writer.pausing());
  const size_t wokenBefore = q.wakeUps();
  q.put("2");
  q.put("3");
  q.close();
  EXPECT_EQ(writer.join(), (std::vector<std::string>{"1", "23"}));
  EXPECT_EQ(q.wakeUps(), wokenBefore);
}

// A burst fills the frames waiting during the pause: once they reach half the bound the pause ends
// (one wake-up), before any frame has to give way, and they go in one write.
TEST(FrameQueue, HalfTheBoundEndsThePause) {
  const size_t part = FrameQueue::kPauseEndBytes / 4;
  FrameQueue q;
  RestingWriter writer(q);
  q.put("1");
  ASSERT_TRUE(writer.pausing());
  const size_t wokenBefore = q.wakeUps();
  std::string burst;
  for (char c : {'a', 'b', 'c'}) {
    q.put(std::string(part, c));
    burst += std::string(part, c);
  }
  EXPECT_EQ(q.wakeUps(), wokenBefore) << "below half the bound the pause goes on";
  q.put(std::string(part, 'd'));
  burst += std::string(part, 'd');
  EXPECT_TRUE(writer.wrote(2)) << "half the bound did not end the pause";
  EXPECT_EQ(q.wakeUps(), wokenBefore + 1);
  q.close();
  EXPECT_EQ(writer.join(), (std::vector<std::string>{"1", burst}));
}

// A write to the screen that does not return holds no record: the printer, on the loop in the
// program and on a thread of its own here, goes on taking every record meanwhile, and once the
// screen takes output again its last frame shows every key's latest record.
TEST(Printer, HeldScreenHoldsNoRecord) {
  const std::vector<std::string> streamKeys = {"first-key", "second-key"};
  std::mutex mu;
  std::condition_variable cv;
  bool held = true, printed = false;
  std::vector<std::string> frames;
  FrameQueue queue;
  std::thread writer([&] {
    writeFrames(queue, [&](std::string_view f) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return !held; });
      frames.emplace_back(f);
    });
  });
  Printer printer(streamKeys, false, [&](std::string_view f) { queue.put(f); });
  std::thread loop([&] {
    for (int i = 0; i < 1000; ++i) {
      std::string n = std::to_string(i);
      printer.print({i % 2 ? "second-key" : "first-key", n, n, n});
    }
    std::lock_guard<std::mutex> lock(mu);
    printed = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return printed; }))
        << "the printer waits for the screen's write";
    held = false;
    cv.notify_all();
  }
  loop.join();
  queue.close();
  writer.join();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(lastFrame(frames.back()),
            "\033[H\033[2J*****-key: fps: 998, bitrate: 998, speed: 998\n"
            "******-key: fps: 999, bitrate: 999, speed: 999\n");
}

// The printer through the screen's writer, frames collected instead of written: only configured
// keys are drawn, each frame written whole and in order, and the writer ends once the queue is
// closed and empty.
TEST(Printer, DrawsOnlyConfiguredKeys) {
  const std::vector<std::string> streamKeys = {"first-key", "second-key"};
  FrameQueue queue;
  std::vector<std::string> frames;
  Printer printer(streamKeys, false, [&](std::string_view f) { queue.put(f); });
  printer.print({"unknown-key", "1", "1", "1"});
  printer.print({"second-key", "2", "20", "2x"});
  printer.print({"unknown-key", "1", "1", "1"});
  printer.print({"first-key", "1", "10", "1x"});
  printer.print({"second-key", "3", "30", "3x"});
  queue.close();
  std::string written;
  writeFrames(queue, [&](std::string_view f) { written += f; });
  frames = splitFrames(written);

  const std::string clear = "\033[H\033[2J";
  std::vector<std::string> want = {
      clear + "******-key: fps: 2, bitrate: 20, speed: 2x\n",
      clear + "*****-key: fps: 1, bitrate: 10, speed: 1x\n" +
          "******-key: fps: 2, bitrate: 20, speed: 2x\n",
      clear + "*****-key: fps: 1, bitrate: 10, speed: 1x\n" +
          "******-key: fps: 3, bitrate: 30, speed: 3x\n",
  };
  EXPECT_EQ(frames, want);
}

// A reload: kept lines keep what they showed wherever they move, a removed key's line leaves the
// screen at once, an added key has no line until it reports.
TEST(Printer, Reshape) {
  std::vector<std::string> shown;
  Printer printer({"aaaaa1", "bbbbb2", "ccccc3"}, true,
                  [&](std::string_view f) { shown.emplace_back(f); });
  Map stored;
  for (const char* k : {"aaaaa1", "bbbbb2", "ccccc3"}) {
    streamData d{k, "30", std::string(k) + "kbits/s", "1x"};
    printer.print(d);
    stored[k] = d;
  }
  shown.clear();
  const std::vector<std::string> keys = {"ccccc3", "aaaaa1", "ddddd4", "ccccc3"};
  printer.reshape(keys, {2, 0, std::nullopt, std::nullopt});
  stored.erase("bbbbb2");
  // The second line of ccccc3 is new: empty until the key's next record.
  std::string want = renderFrame({"ccccc3", "aaaaa1"}, stored, true);
  EXPECT_EQ(shown, std::vector<std::string>{want});
  EXPECT_EQ(printer.frame(), want);
  printer.print({"bbbbb2", "1", "1", "1"});
  EXPECT_EQ(shown.size(), 1u) << "a removed key's record draws nothing";
  streamData d{"ddddd4", "29", "1kbits/s", "1x"};
  printer.print(d);
  stored["ddddd4"] = d;
  printer.print(stored["ccccc3"]);
  EXPECT_EQ(printer.frame(), renderFrame(keys, stored, true));
}

// A stream waiting to start again keeps its place, its line saying so with its restart count and
// why it ended, until its next record.
TEST(Printer, WaitingLine) {
  const std::string clear = "\033[H\033[2J";
  std::vector<std::string> frames;
  Printer printer({"first-key", "second-key"}, false,
                  [&](std::string_view f) { frames.emplace_back(f); });
  printer.print({"first-key", "1", "10", "1x"});
  printer.print({"second-key", "2", "20", "2x"});
  printer.waiting(0, 3, "exit status 1");
  printer.waiting(7, 1, "exit status 1");  // no such place: nothing drawn
  printer.print({"first-key", "4", "40", "4x"});
  std::vector<std::string> want = {
      clear + "*****-key: fps: 1, bitrate: 10, speed: 1x\n",
      clear + "*****-key: fps: 1, bitrate: 10, speed: 1x\n" +
          "******-key: fps: 2, bitrate: 20, speed: 2x\n",
      clear + "*****-key: waiting to start again (restart 3): exit status 1\n" +
          "******-key: fps: 2, bitrate: 20, speed: 2x\n",
      clear + "*****-key: fps: 4, bitrate: 40, speed: 4x\n" +
          "******-key: fps: 2, bitrate: 20, speed: 2x\n",
  };
  EXPECT_EQ(frames, want);
}

}  // namespace
