// The built program's progress endpoint: reports from fake and real encoders reach the screen,
// and an interrupt shuts the endpoint down while the streams go on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <regex>

#include "blackbox.h"

namespace {

using blackbox::eventually;
using blackbox::Program;
using blackbox::yamlFor;
namespace fs = std::filesystem;

const std::string kClear = "\033[H\033[2J";

bool connects(int port, int family) { return LoopbackClient(port, family).ok(); }

// The frames written to the screen, each without its leading clear sequence; "<no clear>" for
// output before the first clear sequence.
std::vector<std::string> frames(const std::string& out) {
  std::vector<std::string> all;
  size_t at = 0;
  if (!out.empty() && out.compare(0, kClear.size(), kClear) != 0) all.push_back("<no clear>");
  while ((at = out.find(kClear, at)) != std::string::npos) {
    at += kClear.size();
    size_t next = out.find(kClear, at);
    all.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
  }
  return all;
}

// An interrupt while two encoders are posting: the endpoint stops taking connections at once,
// the two reports run to their end, and the program ends with the streams, with status 0.
TEST(Endpoint, InterruptWhileEncodersPost) {
  Program r;
  r.config(yamlFor({"post-hold-key1", "post-hold-key2"}));
  r.start();
  ASSERT_TRUE(eventually([&] {
    return slurp(r.dir.path / "stdout").find("key1: fps: 25.00") != std::string::npos &&
           slurp(r.dir.path / "stdout").find("key2: fps: 25.00") != std::string::npos;
  })) << "both first blocks on the screen";
  std::vector<pid_t> pids = r.encoderPids();
  ASSERT_EQ(pids.size(), 2u);
  int port = r.progressPort(pids[0]);
  ASSERT_GT(port, 0);
  EXPECT_EQ(r.progressPort(pids[1]), port);
  EXPECT_TRUE(connects(port, AF_INET));

  ASSERT_EQ(::kill(r.running.get(), SIGINT), 0);
  EXPECT_TRUE(eventually([&] { return !connects(port, AF_INET); })) << "still listening";
  EXPECT_FALSE(connects(port, AF_INET6));
  int st;
  ASSERT_EQ(::waitpid(r.running.get(), &st, WNOHANG), 0) << "ended while the streams run";
  for (pid_t p : pids) EXPECT_FALSE(r.encoderFinished(p)) << p;

  spit(r.dir.path / "release", "");
  auto res = r.wait();
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.err, "");
  for (pid_t p : pids) {
    EXPECT_TRUE(r.encoderFinished(p)) << p;
    EXPECT_EQ(r.callFile(p, ".response"), "HTTP/1.1 200 OK\n") << p;
    EXPECT_FALSE(fs::exists(r.dir.path / "calls" / (std::to_string(p) + ".signal")))
        << p << " got " << r.callFile(p, ".signal");
  }
  // Into a file: no colour, a clear sequence before every frame, one frame per block.
  std::vector<std::string> f = frames(res.out);
  ASSERT_EQ(f.size(), 4u) << res.out;
  EXPECT_EQ(f[3],
            "**********key1: fps: 24.50, bitrate: 8000.0kbits/s, speed: 0.98x\n"
            "**********key2: fps: 24.50, bitrate: 8000.0kbits/s, speed: 0.98x\n");
}

// SIGTERM keeps its default effect: only the interrupt is taken over.
TEST(Endpoint, TerminateStillEnds) {
  Program r;
  r.config(yamlFor({"hold-key"}));
  r.start();
  ASSERT_TRUE(eventually([&] { return r.encoderPids().size() == 1; }));
  ASSERT_EQ(::kill(r.running.get(), SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(r.running.get(), &st, 0), r.running.get());
  r.running.release();  // reaped
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
}

TEST(Endpoint, ListenFailureIsFatal) {
  // A port held by another listener on 127.0.0.1.
  OwnedSocket holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopbackV4(0);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);

  static const struct {
    int port;
    std::string want;
  } cases[] = {
      {taken, "Failed to start server: listen tcp 127.0.0.1:" + std::to_string(taken) +
                  ": bind: Address already in use\n"},
      {65536, "Failed to start server: listen tcp port 65536: invalid port (not in 0-65535)\n"},
      {-1, "Failed to start server: listen tcp port -1: invalid port (not in 0-65535)\n"},
  };
  for (const auto& c : cases) {
    Program r;
    r.config(yamlFor({"some-key"}, "", c.port));
    auto res = r.run();
    EXPECT_EQ(res.status, 1) << c.port;
    ASSERT_GT(res.err.size(), 20u) << c.port;
    EXPECT_EQ(res.err.substr(20), c.want) << c.port;
    EXPECT_TRUE(r.calls().empty()) << c.port << ": an encoder started before the listen";
  }
}

// No thread to be had, as every new one asks for a stack larger than the address space: the
// screen's writer gives way to the printer writing, and the run goes on to the endpoint's own
// threads, whose refusal is the fatal line, before any encoder starts.
TEST(Endpoint, NoThreadToBeHadIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes want threads and a memory layout of their own";
#endif
  Program r;
  r.config(yamlFor({"some-key"}));
  r.stackKiB = rlim_t{127} << 30;
  auto res = r.run();
  EXPECT_EQ(res.status, 1);
  ASSERT_GT(res.err.size(), 20u) << res.err;
  EXPECT_EQ(res.err.substr(20), "Failed to start server: Resource temporarily unavailable\n");
  EXPECT_TRUE(r.calls().empty()) << "an encoder started without the endpoint's thread";
}

// The real encoder's report, posted to the built program, shows its figures on the screen.
TEST(Endpoint, RealFfmpegReportOnScreen) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  Program r;
  const std::string key = "real-hold-ffmpeg";
  r.config(yamlFor({key}));
  r.start();
  // The fake's call file appears before its arguments are all written in it.
  ASSERT_TRUE(eventually(
      [&] { return r.encoderPids().size() == 1 && r.progressPort(r.encoderPids()[0]) > 0; }));
  int port = r.progressPort(r.encoderPids()[0]);

  pid_t ff = ::fork();
  if (ff == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string url = "http://localhost:" + std::to_string(port) + "/progress?stream_key=" + key;
    ::execl("/usr/bin/ffmpeg", "ffmpeg", "-nostdin", "-re", "-f", "lavfi", "-i",
            "testsrc=size=320x240:rate=25", "-t", "3", "-progress", url.c_str(), "-f", "null", "-",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(ff, &st, 0), ff);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  spit(r.dir.path / "release", "");
  auto res = r.wait();
  EXPECT_EQ(res.status, 0) << res.err;
  std::vector<std::string> f = frames(res.out);
  // About two blocks a second for three seconds, the last one "progress=end".
  ASSERT_GE(f.size(), 3u) << res.out;
  // Values exactly as ffmpeg formats them: "fps=25.06", "bitrate=N/A" into the null muxer,
  // "speed=   1x", and "speed=4e+04x" for the first block.
  const std::regex line(
      R"(\*{12}mpeg: fps: [0-9]+\.[0-9]+, bitrate: (N/A| *[0-9]+\.[0-9]kbits/s), )"
      R"(speed: ( *[0-9][0-9.e+]*x|N/A)\n)");
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_TRUE(std::regex_match(f[i], line)) << "frame " << i << ": " << f[i];
  }
}

}  // namespace
