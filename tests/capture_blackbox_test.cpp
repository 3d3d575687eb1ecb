// The reports of real ffmpeg releases (tests/data/ffmpeg-*.progress) replayed to the built
// program's endpoint as they arrived, and the Windows way: every record reaches the screen, and
// a connection reset after the answer harms no other stream.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include "blackbox.h"
#include "progress_capture.h"

namespace {

using blackbox::eventually;
using blackbox::Program;
using blackbox::yamlFor;

const std::string kClear = "\033[H\033[2J";
const char* const kFiles[] = {"ffmpeg-5.1.9.progress", "ffmpeg-7.1.5.progress",
                              "ffmpeg-9.0.2.progress"};

std::string label(const std::string& key) {
  std::string shown = key.substr(0, key.find('?'));
  size_t hidden = shown.size() > 4 ? shown.size() - 4 : shown.size();
  return std::string(hidden, '*') + shown.substr(hidden);
}

// The screen line of a record "KEY|fps|bitrate|speed".
std::string lineOf(const std::string& record) {
  size_t a = record.find('|'), b = record.find('|', a + 1), c = record.find('|', b + 1);
  return label(record.substr(0, a)) + ": fps: " + record.substr(a + 1, b - a - 1) +
         ", bitrate: " + record.substr(b + 1, c - b - 1) + ", speed: " + record.substr(c + 1) +
         "\n";
}

std::vector<std::string> frames(const std::string& out) {
  std::vector<std::string> all;
  for (size_t at = 0; (at = out.find(kClear, at)) != std::string::npos;) {
    at += kClear.size();
    size_t next = out.find(kClear, at);
    all.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
  }
  return all;
}

// Sends `writes` one by one, each its own segment; returns the answer's status line, or "".
std::string post(int port, const std::vector<std::string>& writes) {
  LoopbackClient c(port);
  if (!c.ok()) return "";
  int one = 1;
  ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (const std::string& w : writes) {
    if (!c.send(w)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string answer = c.readResponse();
  // Reset, not closed: as ffmpeg.exe's end sometimes reaches the endpoint under Wine.
  c.reset();
  return answer.substr(0, answer.find("\r\n"));
}

// The port the program's encoders were given, once `n` of them have started.
int portOnceStarted(const Program& r, size_t n) {
  int port = -1;
  eventually([&] {
    if (r.encoderPids().size() != n) return false;
    for (pid_t p : r.encoderPids()) port = std::max(port, r.progressPort(p));
    return port > 0;
  });
  return port;
}

// Each report as its pieces came: one frame per block, the values as sent, N/A too, and the
// last block's record on the last frame.
TEST(CaptureReplay, EveryRecordOnScreen) {
  for (const char* file : kFiles) {
    capture::Capture c;
    ASSERT_EQ(capture::readCapture(std::string(CAPTURE_DIR) + "/" + file, &c).message(), "")
        << file;
    std::cout << file << ": " << c.version << "\n";
    std::vector<std::string> records = capture::recordsOf(c.body, capture::kKey);
    ASSERT_GE(records.size(), 2u) << file;

    Program r;
    // The capture's encoder ends at once; the other one holds the run open until ./release.
    r.config(yamlFor({capture::kKey, "replay-hold-key"}));
    r.start();
    int port = portOnceStarted(r, 2);
    ASSERT_GT(port, 0) << file;
    EXPECT_EQ(post(port, c.pieces), "HTTP/1.1 200 OK") << file;
    spit(r.dir.path / "release", "");
    auto res = r.wait();
    EXPECT_EQ(res.status, 0) << file << ": " << res.err;
    EXPECT_EQ(res.err, "") << file;
    std::vector<std::string> want;
    for (const std::string& rec : records) want.push_back(lineOf(rec));
    EXPECT_EQ(frames(res.out), want) << file;
  }
}

// The Windows way: each chunk in three writes, and the connection reset right after the answer.
// The other stream goes on, nothing is reported, and the run ends with status 0.
TEST(CaptureReplay, WindowsWritesAndResetHarmNoOtherStream) {
  for (const char* file : kFiles) {
    capture::Capture c;
    ASSERT_EQ(capture::readCapture(std::string(CAPTURE_DIR) + "/" + file, &c).message(), "")
        << file;
    std::vector<std::string> records = capture::recordsOf(c.body, capture::kKey);
    ASSERT_GE(records.size(), 2u) << file;

    Program r;
    const std::string other = "replay-post-hold-key";
    r.config(yamlFor({capture::kKey, other}));
    r.start();
    int port = portOnceStarted(r, 2);
    ASSERT_GT(port, 0) << file;
    ASSERT_TRUE(eventually([&] {
      return slurp(r.dir.path / "stdout").find(label(other) + ": fps: 25.00") != std::string::npos;
    })) << file
        << ": the other stream's first block on the screen";

    EXPECT_EQ(post(port, capture::windowsWrites(c)), "HTTP/1.1 200 OK") << file;
    std::string last = lineOf(records.back());
    ASSERT_TRUE(eventually([&] {
      return slurp(r.dir.path / "stdout").find(last) != std::string::npos;
    })) << file
        << ": the last record on the screen";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int st;
    EXPECT_EQ(::waitpid(r.running.get(), &st, WNOHANG), 0) << file << ": the program ended";
    EXPECT_EQ(slurp(r.dir.path / "stderr"), "") << file;

    spit(r.dir.path / "release", "");
    auto res = r.wait();
    EXPECT_EQ(res.status, 0) << file << ": " << res.err;
    EXPECT_EQ(res.err, "") << file;
    std::vector<std::string> f = frames(res.out);
    ASSERT_FALSE(f.empty()) << file;
    EXPECT_EQ(f.back(),
              last + label(other) + ": fps: 24.50, bitrate: 8000.0kbits/s, speed: 0.98x\n")
        << file;
    for (pid_t p : r.encoderPids()) {
      if (r.callFile(p, ".args").find(other) == std::string::npos) continue;
      EXPECT_EQ(r.callFile(p, ".response"), "HTTP/1.1 200 OK\n") << file;
    }
  }
}

}  // namespace
