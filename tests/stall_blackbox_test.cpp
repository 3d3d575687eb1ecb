// The built program's stall detection and metrics against fake encoders that hang, never
// connect, stand still, or go slowly but on.
#include <gtest/gtest.h>

#include <regex>

#include "blackbox.h"

namespace {

using blackbox::eventually;
using blackbox::Program;
using blackbox::yamlFor;
namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::steady_clock;

const std::regex kFatalLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)");

std::string label(const std::string& key) {
  return std::string(key.size() - 4, '*') + key.substr(key.size() - 4);
}

// With stall_seconds: 2, each stuck encoder ends the run with its line within 2 + 5 s, while an
// encoder that goes on is left running.
TEST(Stall, StuckEncoderEndsTheRun) {
  static const struct {
    const char* name;
    const char* key;
    const char* why;  // what the line says after "no progress for 2 s"
  } cases[] = {
      {"hangs after reporting", "stream-two-pace=1-hang=1-wxyz", " (out_time 00:00:0"},
      {"never connects", "stream-two-hold-wxyz", " (no report since it started)\n"},
      {"reports, its output standing still", "stream-two-pace=0-wxyz",
       " (out_time 00:00:00.00, last report 0 s ago)\n"},
  };
  for (const auto& c : cases) {
    Program r;
    r.config(yamlFor({"stream-one-pace=1-abcd", c.key}, "stall_seconds: 2\n"));
    auto start = steady_clock::now();
    auto res = r.run();
    EXPECT_LT(steady_clock::now() - start, seconds(2 + 5)) << c.name;
    EXPECT_EQ(res.status, 1) << c.name;
    EXPECT_TRUE(std::regex_match(res.err, kFatalLine)) << c.name << ": " << res.err;
    std::string want = " FFmpeg stalled for stream key " + label(c.key) + ": no progress for 2 s";
    EXPECT_NE(res.err.find(want + c.why), std::string::npos) << c.name << ": " << res.err;
    int running = 0;
    for (pid_t p : r.encoderPids()) running += !r.encoderFinished(p) && ::kill(p, 0) == 0;
    EXPECT_EQ(running, 2) << c.name << ": the encoders are left running";
  }
}

// Slow but advancing is not stalled; nor is anything when the setting is absent or 0.
TEST(Stall, NoStallWhileAdvancingOrOff) {
  static const struct {
    const char* name;
    std::vector<std::string> keys;
    const char* extra;
  } cases[] = {
      {"slow but advancing",
       {"stream-one-pace=0.5-abcd", "stream-two-pace=0.1-wxyz"},
       "stall_seconds: 2\n"},
      {"absent", {"stream-one-hold-abcd", "stream-two-pace=0-wxyz"}, ""},
      {"0", {"stream-one-hold-abcd", "stream-two-pace=0-wxyz"}, "stall_seconds: 0\n"},
  };
  for (const auto& c : cases) {
    Program r;
    r.config(yamlFor(c.keys, c.extra));
    r.start();
    std::this_thread::sleep_for(seconds(2 + 4));
    int st;
    EXPECT_EQ(::waitpid(r.running.get(), &st, WNOHANG), 0) << c.name << ": ended";
    spit(r.dir.path / "release", "");
    auto res = r.wait();
    EXPECT_EQ(res.status, 0) << c.name << ": " << res.err;
    EXPECT_EQ(res.err, "") << c.name;
  }
}

// Ctrl-C closes the endpoint: no report can come any more, so silence from then on is no stall.
TEST(Stall, InterruptEndsDetection) {
  Program r;
  r.config(
      yamlFor({"stream-one-pace=1-hang=1-abcd", "stream-two-hold-wxyz"}, "stall_seconds: 2\n"));
  r.start();
  ASSERT_TRUE(eventually(
      [&] { return slurp(r.dir.path / "stdout").find("abcd: fps: 30.00") != std::string::npos; }));
  ASSERT_EQ(::kill(r.running.get(), SIGINT), 0);
  std::this_thread::sleep_for(seconds(2 + 4));
  int st;
  EXPECT_EQ(::waitpid(r.running.get(), &st, WNOHANG), 0) << "ended after the interrupt";
  spit(r.dir.path / "release", "");
  auto res = r.wait();
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.err, "");
}

// The value of `name`{labels} in a scrape, or "" when it has no such sample.
std::string sample(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  at += series.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

// The metrics of a run: every stream up with its figures, a stream whose encoder ended down
// without them, a stuck one going down, each labelled with its masked key and its place.
TEST(Metrics, ScrapedWhileStreamsRun) {
  Program r;
  int port = freePort();
  const std::string live = "stream-one-pace=1-abcd", ended = "stream-two-post-wxyz",
                    stuck = "stream-three-pace=1-hang=3-qrst";
  r.config(yamlFor({live, ended, stuck, live},
                   "metrics_address: 127.0.0.1:" + std::to_string(port) + "\n"));
  r.start();
  auto series = [](const char* name, const std::string& key, int place) {
    return std::string(name) + "{key=\"" + label(key) + "\",stream=\"" + std::to_string(place) +
           "\"}";
  };
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = r.scrape(port);
    return sample(text, series("multistream_stream_up", live, 1)) == "1" &&
           sample(text, series("multistream_stream_up", live, 4)) == "1" &&
           sample(text, series("multistream_stream_up", stuck, 3)) == "1" &&
           sample(text, series("multistream_stream_blocks_total", ended, 2)) == "2" &&
           sample(text, series("multistream_stream_last_block_age_seconds", ended, 2)).empty();
  })) << text;
  EXPECT_EQ(
      text.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8", 0),
      0u);
  EXPECT_EQ(sample(text, "multistream_streams_configured"), "4");
  EXPECT_EQ(sample(text, series("multistream_stream_fps", live, 1)), "30");
  EXPECT_EQ(sample(text, series("multistream_stream_speed_ratio", live, 4)), "1");
  EXPECT_EQ(sample(text, series("multistream_stream_bitrate_bytes_per_second", live, 1)),
            "1000000");
  EXPECT_EQ(sample(text, series("multistream_stream_up", ended, 2)), "0");
  EXPECT_EQ(sample(text, series("multistream_stream_fps", ended, 2)), "");
  EXPECT_NE(sample(text, "multistream_build_info{version=\"1.0.0\"}"), "");

  // The stuck one hangs after 3 s: down 10 s after its last advance, the others still up.
  ASSERT_TRUE(eventually([&] {
    text = r.scrape(port);
    return sample(text, series("multistream_stream_up", stuck, 3)) == "0";
  })) << text;
  EXPECT_EQ(sample(text, series("multistream_stream_up", live, 1)), "1");
  EXPECT_EQ(r.scrape(port, "POST /metrics HTTP/1.1\r\n").rfind("HTTP/1.1 405 ", 0), 0u);
  EXPECT_EQ(r.scrape(port, "GET /nothing HTTP/1.1\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
  // The status page beside the metrics, and its figures: every stream by its label.
  EXPECT_EQ(
      r.scrape(port, "GET / HTTP/1.1\r\n").rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html", 0),
      0u);
  std::string status = r.scrape(port, "GET /status.json HTTP/1.1\r\n");
  EXPECT_NE(status.find("\"label\":\"" + keyLabel(stuck) + "\",\"state\":\"stalled\""),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("\"label\":\"" + keyLabel(live) + "\",\"state\":\"moving\""),
            std::string::npos)
      << status;

  spit(r.dir.path / "release", "");
  auto res = r.wait();
  EXPECT_EQ(res.status, 0) << res.err;
}

// A taken metrics port ends the run before any encoder starts, as a taken progress port does.
TEST(Metrics, PortTaken) {
  Program r;
  int port = 0;
  int holder = listenOnFreePort(&port);
  ASSERT_GE(holder, 0);
  r.config(
      yamlFor({"stream-one-abcd"}, "metrics_address: 127.0.0.1:" + std::to_string(port) + "\n"));
  auto res = r.run();
  ::close(holder);
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find(" Failed to start metrics server: listen tcp 127.0.0.1:" +
                         std::to_string(port) + ": bind: Address already in use\n"),
            std::string::npos)
      << res.err;
  EXPECT_TRUE(r.encoderPids().empty());
}

}  // namespace
