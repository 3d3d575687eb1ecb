// The text exposition of a run's metrics, byte for byte, and which requests get it.
#include "metrics.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using std::chrono::seconds;

// A table of the streams of `keys`, every encoder started at t0.
StreamTable started(const std::vector<std::string>& keys, Clock::time_point t0) {
  StreamTable table(keys);
  for (size_t place = 0; place < keys.size(); ++place) table.encoderStarted(place, t0);
  return table;
}

// Two streams: one running with a block, one whose encoder has ended. The ended one keeps its
// counters and its output time, and loses every gauge that would show it alive.
TEST(RenderMetrics, ExactText) {
  Clock::time_point t0{};
  StreamTable table = started({"secret-one-abcd", "sec\"ret-two-wx\\\""}, t0);
  BlockFigures f;
  f.frame = "750";
  f.dropFrames = "1";
  f.dupFrames = "2";
  f.outTimeUs = "25000000";
  int a = table.reportBegan("secret-one-abcd");
  table.block(a, {"", "29.97", "8089.6kbits/s", "0.985x"}, f, t0 + seconds(25));
  int b = table.reportBegan("sec\"ret-two-wx\\\"");
  table.block(b, {"", "30", "8000kbits/s", "1x"}, f, t0 + seconds(20));
  table.encoderEnded(1);
  RunInfo run{"1.2.3", 1797500000, seconds(10)};
  std::string got = renderMetrics(table, run, t0 + seconds(27));
  const char* want =
      "# HELP multistream_build_info The program's version, as a label.\n"
      "# TYPE multistream_build_info gauge\n"
      "multistream_build_info{version=\"1.2.3\"} 1\n"
      "# HELP multistream_start_time_seconds Start of the run, in seconds since the Unix epoch.\n"
      "# TYPE multistream_start_time_seconds gauge\n"
      "multistream_start_time_seconds 1797500000\n"
      "# HELP multistream_streams_configured Streams configured in config.yaml, a key listed "
      "twice counted twice.\n"
      "# TYPE multistream_streams_configured gauge\n"
      "multistream_streams_configured 2\n"
      "# HELP multistream_stream_up 1 while the stream's encoder runs and its output time moved "
      "forward recently, else 0.\n"
      "# TYPE multistream_stream_up gauge\n"
      "multistream_stream_up{key=\"***********abcd\",stream=\"1\"} 1\n"
      "multistream_stream_up{key=\"************wx\\\\\\\"\",stream=\"2\"} 0\n"
      "# HELP multistream_stream_fps Frames per second, as the encoder last reported.\n"
      "# TYPE multistream_stream_fps gauge\n"
      "multistream_stream_fps{key=\"***********abcd\",stream=\"1\"} 29.97\n"
      "# HELP multistream_stream_bitrate_bytes_per_second Output bitrate in bytes per second "
      "(ffmpeg's kbits/s times 125), as last reported.\n"
      "# TYPE multistream_stream_bitrate_bytes_per_second gauge\n"
      "multistream_stream_bitrate_bytes_per_second{key=\"***********abcd\",stream=\"1\"} "
      "1011200\n"
      "# HELP multistream_stream_speed_ratio Encoding speed as a ratio to real time (1 is real "
      "time), as last reported.\n"
      "# TYPE multistream_stream_speed_ratio gauge\n"
      "multistream_stream_speed_ratio{key=\"***********abcd\",stream=\"1\"} 0.985\n"
      "# HELP multistream_stream_out_time_seconds Output time the encoder has reached.\n"
      "# TYPE multistream_stream_out_time_seconds gauge\n"
      "multistream_stream_out_time_seconds{key=\"***********abcd\",stream=\"1\"} 25\n"
      "multistream_stream_out_time_seconds{key=\"************wx\\\\\\\"\",stream=\"2\"} 25\n"
      "# HELP multistream_stream_frames_total Frames encoded, as last reported.\n"
      "# TYPE multistream_stream_frames_total counter\n"
      "multistream_stream_frames_total{key=\"***********abcd\",stream=\"1\"} 750\n"
      "multistream_stream_frames_total{key=\"************wx\\\\\\\"\",stream=\"2\"} 750\n"
      "# HELP multistream_stream_dropped_frames_total Frames dropped, as last reported.\n"
      "# TYPE multistream_stream_dropped_frames_total counter\n"
      "multistream_stream_dropped_frames_total{key=\"***********abcd\",stream=\"1\"} 1\n"
      "multistream_stream_dropped_frames_total{key=\"************wx\\\\\\\"\",stream=\"2\"} 1\n"
      "# HELP multistream_stream_duplicated_frames_total Frames duplicated, as last reported.\n"
      "# TYPE multistream_stream_duplicated_frames_total counter\n"
      "multistream_stream_duplicated_frames_total{key=\"***********abcd\",stream=\"1\"} 2\n"
      "multistream_stream_duplicated_frames_total{key=\"************wx\\\\\\\"\",stream=\"2\"} "
      "2\n"
      "# HELP multistream_stream_blocks_total Progress blocks received from the encoder.\n"
      "# TYPE multistream_stream_blocks_total counter\n"
      "multistream_stream_blocks_total{key=\"***********abcd\",stream=\"1\"} 1\n"
      "multistream_stream_blocks_total{key=\"************wx\\\\\\\"\",stream=\"2\"} 1\n"
      "# HELP multistream_stream_last_block_age_seconds Seconds since the encoder's last "
      "progress block, or since its start before the first.\n"
      "# TYPE multistream_stream_last_block_age_seconds gauge\n"
      "multistream_stream_last_block_age_seconds{key=\"***********abcd\",stream=\"1\"} 2\n";
  EXPECT_EQ(got, want);
}

// Up follows the window: an advance 10 s old or older is down, and a stream that has not yet
// reported is down, though not yet stalled.
TEST(RenderMetrics, UpWindow) {
  Clock::time_point t0{};
  StreamTable table = started({"aaaa-1", "bbbb-2"}, t0);
  BlockFigures f;
  f.outTimeUs = "1";
  table.block(table.reportBegan("aaaa-1"), {}, f, t0 + seconds(5));
  RunInfo run{"1", 0, seconds(10)};
  auto up = [&](int at) {
    std::string text = renderMetrics(table, run, t0 + seconds(at));
    std::string got;
    for (const char* l : {"{key=\"**aa-1\",stream=\"1\"} ", "{key=\"**bb-2\",stream=\"2\"} "}) {
      size_t p = text.find(std::string("multistream_stream_up") + l);
      got += p == std::string::npos
                 ? '?'
                 : text[p + std::strlen("multistream_stream_up") + std::strlen(l)];
    }
    return got;
  };
  EXPECT_EQ(up(14), "10");
  EXPECT_EQ(up(15), "00");
}

// Before its first block a stream's age counts from its encoder's start, not from the clock's
// zero: a start late in the clock's life would otherwise show as years without a block.
TEST(RenderMetrics, AgeBeforeTheFirstBlock) {
  Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);
  StreamTable table = started({"no-block-yet"}, t0);
  std::string text = renderMetrics(table, RunInfo{"1", 0, seconds(10)}, t0 + seconds(3));
  EXPECT_NE(
      text.find("multistream_stream_last_block_age_seconds{key=\"********-yet\",stream=\"1\"} "
                "3\n"),
      std::string::npos)
      << text;
}

// After a reload each series is its stream's number's, which moves with it, and the reloads are
// counted; a run without reloads shows no counter of them (ExactText).
TEST(RenderMetrics, AfterAReload) {
  Clock::time_point t0{};
  StreamTable table = started({"aaaa-1", "bbbb-2", "cccc-3"}, t0);
  table.reshape({"cccc-3", "dddd-4"}, {2, std::nullopt}, {3, 4});
  RunInfo run{"1", 0, seconds(10)};
  run.reloads = true;
  run.reloadsTaken = 2;
  run.reloadsRefused = 1;
  std::string got = renderMetrics(table, run, t0 + seconds(1));
  const char* want =
      "# HELP multistream_reloads_total Reloads of config.yaml taken while the run went on.\n"
      "# TYPE multistream_reloads_total counter\n"
      "multistream_reloads_total 2\n"
      "# HELP multistream_reload_failures_total Saves of config.yaml refused (the run went on as "
      "it was).\n"
      "# TYPE multistream_reload_failures_total counter\n"
      "multistream_reload_failures_total 1\n"
      "# HELP multistream_stream_up 1 while the stream's encoder runs and its output time moved "
      "forward recently, else 0.\n"
      "# TYPE multistream_stream_up gauge\n"
      "multistream_stream_up{key=\"**cc-3\",stream=\"3\"} 0\n"
      "multistream_stream_up{key=\"**dd-4\",stream=\"4\"} 0\n";
  EXPECT_NE(got.find(want), std::string::npos) << got;
  EXPECT_NE(got.find("multistream_streams_configured 2\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("stream=\"1\""), std::string::npos) << got;
}

}  // namespace
