// Load and fault checks of the built program, on loopback, with fake encoders that post a real
// ffmpeg report; each run ends by itself well inside a minute.
#include "load.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>
#include <map>

#include "blackbox.h"

namespace {

namespace fs = std::filesystem;
using namespace load;

// 200 streams post the real report's blocks twice a second for 20 s: every key's last record
// is on the last screen, every report is answered 200, and memory stays bounded.
TEST(Load, TwoHundredStreams) {
  raiseDescriptorLimit();
  Program r;
  r.tailPipe = true;
  r.env = {std::string("FAKE_REPORT=") + kReport, "FAKE_SECONDS=20", "FAKE_BLOCK_MS=500"};
  std::vector<std::string> keys;
  char name[32];
  for (int i = 0; i < 200; ++i) {
    std::snprintf(name, sizeof name, "live-%04d", i);
    keys.push_back(name);
  }
  r.config(yamlFor(keys));
  auto started = std::chrono::steady_clock::now();
  r.start();
  pid_t pid = r.running.get();
  long peak = 0;
  double cpu = 0;
  // Samples until the program has ended, leaving it to be reaped by wait().
  auto running = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  };
  while (running() && std::chrono::steady_clock::now() - started < std::chrono::seconds(55)) {
    peak = std::max(peak, peakKiB(pid));
    cpu = std::max(cpu, cpuSeconds(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto res = r.wait(std::chrono::seconds(5));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(lastFrame(res.out), lastLines(keys));
  ASSERT_EQ(r.encoderPids().size(), keys.size());
  for (pid_t p : r.encoderPids()) EXPECT_EQ(r.callFile(p, ".response"), "HTTP/1.1 200 OK\n") << p;
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 256 * 1024) << "peak resident KiB";
  std::printf("200 streams, 20 s of reports: run %.1f s, peak resident %ld KiB, CPU %.2f s\n",
              seconds, peak, cpu);
  ::testing::Test::RecordProperty("peak_kib", static_cast<int>(peak));
}

// An encoder exits right after its last block, without waiting for the answer, as ffmpeg does:
// the run still reads that block and shows it before it ends, whether the report is long or one
// block only (then the stream's only record), and when the screen takes a frame slowly, so that
// the last frame is still being written when the last report has ended.
TEST(Load, LastBlockOfAnEncoderThatDoesNotWait) {
  const std::string wide(6000, '9');  // a frame larger than the screen's pipe holds
  const struct {
    const char* name;
    std::string report;  // "" for the real report
    int keys;
    int readPauseMs;
    std::string want;  // the line of each key
  } cases[] = {
      {"whole report", "", 1, 0, "fps: 29.61, bitrate: 7803.3kbits/s, speed: 0.99x\n"},
      {"one block", "fps=119.88\nbitrate=12000.5kbits/s\nspeed=4.01x\nprogress=end\n", 1, 0,
       "fps: 119.88, bitrate: 12000.5kbits/s, speed: 4.01x\n"},
      {"three streams", "", 3, 0, "fps: 29.61, bitrate: 7803.3kbits/s, speed: 0.99x\n"},
      {"slow screen", "fps=30\nbitrate=" + wide + "\nspeed=1x\nprogress=end\n", 1, 5,
       "fps: 30, bitrate: " + wide + ", speed: 1x\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    std::string want;
    for (int k = 0; k < c.keys; ++k) {
      keys.push_back("the-last-" + std::to_string(k));
      want += "******st-" + std::to_string(k) + ": " + c.want;
    }
    int lost = 0;
    for (int run = 0; run < 15; ++run) {
      Program r;
      std::string report = kReport;
      if (!c.report.empty()) {
        report = (r.dir.path / "report.txt").string();
        spit(report, c.report);
      }
      r.env = {"FAKE_REPORT=" + report, "FAKE_BLOCK_MS=0", "FAKE_NO_ANSWER=1"};
      r.tailPipe = true;
      r.readPauseMs = c.readPauseMs;
      r.config(yamlFor(keys));
      auto res = r.run();
      EXPECT_EQ(res.status, 0) << c.name << ", run " << run << ": " << res.err;
      if (lastFrame(res.out) != want) ++lost;
    }
    EXPECT_EQ(lost, 0) << c.name << ": runs of 15 whose last screen lacks a last block";
  }
}

// A screen that takes no output for a while (a console paused, Ctrl-S) holds no report: the
// reports are read to their end and answered meanwhile, and once the screen takes output again,
// its last frame holds every stream's last record.
TEST(Load, PausedScreenHoldsNoReport) {
  Program r;
  r.tailPipe = true;
  r.holdTail = true;
  r.env = {std::string("FAKE_REPORT=") + kReport, "FAKE_BLOCK_MS=0", "FAKE_HOLD=1"};
  const std::vector<std::string> keys = {"paused-0", "paused-1", "paused-2"};
  r.config(yamlFor(keys));
  r.start();
  // Every report has many frames more than the screen's 4 KiB hold.
  bool answered = eventually([&] {
    std::vector<pid_t> pids = r.encoderPids();
    if (pids.size() != keys.size()) return false;
    for (pid_t p : pids) {
      if (r.callFile(p, ".response") != "HTTP/1.1 200 OK\n") return false;
    }
    return true;
  });
  EXPECT_TRUE(answered) << "reports answered while the screen took no output";
  r.readTail();
  spit(r.dir.path / "release", "");
  auto res = r.wait();
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(lastFrame(res.out),
            "****ed-0: fps: 29.61, bitrate: 7803.3kbits/s, speed: 0.99x\n"
            "****ed-1: fps: 29.61, bitrate: 7803.3kbits/s, speed: 0.99x\n"
            "****ed-2: fps: 29.61, bitrate: 7803.3kbits/s, speed: 0.99x\n");
}

// The faults on report connections, all at once while three streams (one key twice) post: the
// streams stay on the screen and the run ends normally when their encoders end.
TEST(Load, FaultsWhileStreamsPost) {
  raiseDescriptorLimit();
  Program r;
  r.env = {std::string("FAKE_REPORT=") + kReport, "FAKE_SECONDS=6", "FAKE_BLOCK_MS=200"};
  const std::vector<std::string> keys = {"fault-s1", "fault-s2", "twin-key", "twin-key"};
  r.config(yamlFor(keys));
  r.start();
  ASSERT_TRUE(eventually([&] { return r.progressPort() > 0; }));
  const int port = r.progressPort();

  static const struct {
    const char* name;
    std::string send;
    bool hold;  // kept open, silent, to the end of the run
  } cases[] = {
      {"gone mid-chunk", head("/progress?stream_key=fault-s1") + "40\r\nfps=1\nbitr", false},
      {"bad chunk size", head("/progress?stream_key=fault-s1") + "zz\r\nfps=1\n\r\n", false},
      {"10 MB line",
       head("/progress?stream_key=fault-s1") + chunk(std::string(10 << 20, 'x') + "\n"), false},
      {"stall mid-body", head("/progress?stream_key=fault-s2") + chunk("fps=1\nspe"), true},
      {"no query", head("/progress") + chunk("fps=1\nprogress=continue\n") + "0\r\n\r\n", false},
      {"unconfigured key",
       head("/progress?stream_key=other") + chunk("fps=1\nprogress=continue\n") + "0\r\n\r\n",
       false},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http\r\n\r\n", false},
      {"half a head", "POST /progress?stream_key=fault-s1 HTTP/1.1\r\nHost: loc", true},
  };
  std::vector<LoopbackClient> held;
  for (const auto& c : cases) {
    LoopbackClient client(port);
    ASSERT_TRUE(client.ok()) << c.name;
    client.send(c.send);
    if (c.hold) {
      held.push_back(std::move(client));
      continue;
    }
    ::shutdown(client.get(), SHUT_WR);
    // Whatever the answer, the program ends the connection.
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(client.get(), buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << c.name << ": " << std::strerror(errno);
  }
  for (int i = 0; i < 500; ++i) {
    held.emplace_back(port);
    ASSERT_TRUE(held.back().ok()) << "idle connection " << i;
  }

  auto res = r.wait(std::chrono::seconds(50));
  held.clear();
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(lastFrame(res.out), lastLines(keys));
  ASSERT_EQ(r.encoderPids().size(), keys.size());
  for (pid_t p : r.encoderPids()) EXPECT_EQ(r.callFile(p, ".response"), "HTTP/1.1 200 OK\n") << p;
}

// Faults around the program: the run still ends with its streams, status 0.
TEST(Load, FaultsAroundTheProgram) {
  static const struct {
    const char* name;
    bool closedStdout;
    int interrupts;
    bool reportStillArriving;
  } cases[] = {
      {"standard output closed", true, 0, false},
      {"two interrupts in a row", false, 2, false},
      {"a report still arriving at the end", false, 0, true},
  };
  for (const auto& c : cases) {
    Program r;
    r.closedStdout = c.closedStdout;
    r.env = {std::string("FAKE_REPORT=") + kReport, "FAKE_SECONDS=2", "FAKE_BLOCK_MS=100"};
    const std::vector<std::string> keys = {"round-one", "round-two"};
    r.config(yamlFor(keys));
    r.start();
    ASSERT_TRUE(eventually([&] { return r.progressPort() > 0; })) << c.name;
    std::optional<LoopbackClient> held;
    if (c.reportStillArriving) {
      held.emplace(r.progressPort());
      held->send(head("/progress?stream_key=round-one") + chunk("fps=1\n"));
    }
    if (c.interrupts > 0) {
      // Both reports under way first: after the interrupt no new connection is taken.
      ASSERT_TRUE(eventually([&] {
        std::string out = slurp(r.dir.path / "stdout");
        return out.find(keyLabel(keys[0])) != std::string::npos &&
               out.find(keyLabel(keys[1])) != std::string::npos;
      })) << c.name;
    }
    for (int i = 0; i < c.interrupts; ++i) ::kill(r.running.get(), SIGINT);
    if (c.closedStdout) {
      // The null device holds the place, so no socket or pipe of the program gets number 1.
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(r.running.get()) + "/fd/1").string(),
                "/dev/null")
          << c.name;
    }
    auto res = r.wait(std::chrono::seconds(30));
    held.reset();
    EXPECT_EQ(res.status, 0) << c.name << ": " << res.err;
    EXPECT_EQ(res.err, "") << c.name;
    if (!c.closedStdout) {
      EXPECT_EQ(lastFrame(res.out), lastLines(keys)) << c.name;
    }
    ASSERT_EQ(r.encoderPids().size(), keys.size()) << c.name;
    for (pid_t p : r.encoderPids())
      EXPECT_EQ(r.callFile(p, ".response"), "HTTP/1.1 200 OK\n") << c.name << " " << p;
  }
}

}  // namespace
