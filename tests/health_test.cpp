// The streams' table: the figures read from a report, the stall rule, reports matched to places,
// the stall message.
#include "health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using std::chrono::seconds;

TEST(ReportFigures, Numbers) {
  static const struct {
    const char* text;
    std::optional<double> number, bits;
  } cases[] = {
      {"29.97", 29.97, std::nullopt},
      {"  0.985x", 0.985, std::nullopt},
      {"1x", 1, std::nullopt},
      {"8089.6kbits/s", std::nullopt, 8089600},
      {"  11.3kbits/s", std::nullopt, 11300},
      {"N/A", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"30fps", std::nullopt, std::nullopt},
      {"8000kbit/s", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportNumber(c.text), c.number) << c.text;
    EXPECT_EQ(bitsPerSecond(c.text), c.bits) << c.text;
  }
  EXPECT_EQ(reportCount("1234"), 1234u);
  EXPECT_EQ(reportCount("-1"), std::nullopt);
  EXPECT_EQ(reportCount("12x"), std::nullopt);
}

TEST(ReportFigures, OutTime) {
  static const struct {
    const char* name;
    BlockFigures f;
    std::optional<int64_t> want;
  } cases[] = {
      {"out_time_us first", {"", "", "", "810667", "1", "00:00:09.000000"}, 810667},
      {"out_time_ms when out_time_us is N/A", {"", "", "", "N/A", "500", ""}, 500},
      {"out_time when both are N/A", {"", "", "", "N/A", "N/A", "01:02:03.250000"}, 3723250000},
      {"negative out_time", {"", "", "", "", "", "-00:00:00.023220"}, -23220},
      {"short fraction", {"", "", "", "", "", "00:00:01.5"}, 1500000},
      {"no fraction", {"", "", "", "", "", "00:01:00"}, 60000000},
      {"all N/A", {"", "", "", "N/A", "N/A", "N/A"}, std::nullopt},
      {"none", {}, std::nullopt},
      {"bad clock", {"", "", "", "", "", "00:00"}, std::nullopt},
      {"fraction too long", {"", "", "", "", "", "00:00:00.0000001"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(outTimeMicros(c.f), c.want) << c.name;
  EXPECT_EQ(outTimeText(3723250000), "01:02:03.25");
  EXPECT_EQ(outTimeText(-23220), "-00:00:00.02");
}

BlockFigures at(int64_t outUs) {
  BlockFigures f;
  f.outTimeUs = std::to_string(outUs);
  return f;
}
BlockFigures noOutTime() {
  BlockFigures f;
  f.outTimeUs = f.outTimeMs = f.outTime = "N/A";
  return f;
}

// The rule over a run of one stream: each case a list of blocks (second after the start, out_time
// or none), and whether the stream is stalled and up at `when`, with a window of 10 s.
TEST(StallRule, Cases) {
  struct Block {
    int at;
    std::optional<int64_t> outUs;
  };
  static const struct {
    const char* name;
    std::vector<Block> blocks;
    int when;
    bool stalled, up;
  } cases[] = {
      {"never reported, within the window", {}, 9, false, false},
      {"never reported, at the window's end: counted from the start", {}, 10, true, false},
      {"advancing", {{1, 1}, {5, 2}, {9, 3}}, 18, false, true},
      {"stopped reporting", {{1, 1}, {2, 2}}, 12, true, false},
      {"reporting, out_time standing still", {{1, 5}, {4, 5}, {8, 5}, {11, 5}}, 11, true, false},
      {"out_time moving back is no advance", {{1, 9}, {5, 3}}, 11, true, false},
      {"slow but advancing", {{2, 1}, {11, 2}, {20, 3}}, 29, false, true},
      {"reports without out_time never advance", {{1, -1}, {5, -1}, {9, -1}}, 10, true, false},
      {"the first out_time after N/A blocks advances", {{1, -1}, {8, 0}}, 17, false, true},
  };
  Clock::time_point t0{};
  for (const auto& c : cases) {
    StreamTable table({"key"});
    table.encoderStarted(0, t0);
    int id = table.reportBegan("key");
    for (const Block& b : c.blocks) {
      table.block(id, {}, b.outUs && *b.outUs >= 0 ? at(*b.outUs) : noOutTime(),
                  t0 + seconds(b.at));
    }
    Clock::time_point now = t0 + seconds(c.when);
    EXPECT_EQ(isStalled(table.streams()[0], now, seconds(10)), c.stalled) << c.name;
    EXPECT_EQ(isUp(table.streams()[0], now, seconds(10)), c.up) << c.name;
    EXPECT_EQ(table.firstStalled(now, seconds(10)).has_value(), c.stalled) << c.name;
  }
}

// Only a running encoder can stall: one not yet started, or ended, cannot.
TEST(StallRule, OnlyRunningEncoders) {
  Clock::time_point t0{};
  StreamTable table({"a", "b"});
  EXPECT_EQ(table.firstStalled(t0 + seconds(100), seconds(10)), std::nullopt) << "none started";
  table.encoderStarted(0, t0);
  table.encoderStarted(1, t0 + seconds(5));
  EXPECT_EQ(table.firstStalled(t0 + seconds(12), seconds(10)), std::optional<size_t>(0));
  table.encoderEnded(0);
  EXPECT_EQ(table.firstStalled(t0 + seconds(14), seconds(10)), std::nullopt);
  EXPECT_EQ(table.firstStalled(t0 + seconds(15), seconds(10)), std::optional<size_t>(1));
  EXPECT_FALSE(isUp(table.streams()[0], t0 + seconds(1), seconds(10))) << "ended";
}

// A key listed twice: each report goes to a place of its own, so one stuck encoder of the two
// is found though the other reports; an unknown key's report feeds nothing.
TEST(StreamTable, KeyListedTwice) {
  Clock::time_point t0{};
  StreamTable table({"k", "other", "k"});
  for (size_t p = 0; p < 3; ++p) table.encoderStarted(p, t0);
  EXPECT_EQ(table.reportBegan("unknown"), -1);
  int first = table.reportBegan("k");
  for (int s = 1; s <= 12; ++s) table.block(first, {}, at(s * 1000000), t0 + seconds(s));
  int second = table.reportBegan("other");
  table.block(second, {}, at(1), t0 + seconds(11));
  EXPECT_EQ(table.streams()[0].blocks, 12u);
  EXPECT_EQ(table.streams()[2].blocks, 0u);
  EXPECT_EQ(table.firstStalled(t0 + seconds(12), seconds(10)), std::optional<size_t>(2));

  // The second encoder of "k" reports: its blocks go to the third place.
  int third = table.reportBegan("k");
  table.block(third, {}, at(1), t0 + seconds(12));
  EXPECT_EQ(table.streams()[2].blocks, 1u);
  EXPECT_EQ(table.streams()[0].blocks, 12u);
}

// An encoder of a key listed twice ends while the report on its place is still open and the
// other place has none: that report was the other encoder's, and moves to its place.
TEST(StreamTable, EndedPlaceHandsItsReportOn) {
  Clock::time_point t0{};
  StreamTable table({"k", "k"});
  table.encoderStarted(0, t0);
  int id = table.reportBegan("k");  // before the second encoder's start is known
  table.encoderStarted(1, t0);
  table.encoderEnded(0);
  table.block(id, {}, at(1), t0 + seconds(9));
  EXPECT_EQ(table.streams()[1].blocks, 1u);
  EXPECT_EQ(table.firstStalled(t0 + seconds(12), seconds(10)), std::nullopt);
  table.reportEnded(id);
  EXPECT_EQ(table.streams()[1].report, -1);
}

// A report reopened by the same encoder at the same out_time has not moved on; another encoder of
// the place starts afresh, and its first out_time moves on whatever the last one's was.
TEST(StreamTable, ReportReopened) {
  Clock::time_point t0{};
  static const struct {
    const char* name;
    bool newEncoder;
    int64_t reopenedAt;
    bool stalled;
  } cases[] = {
      {"same encoder, same out_time", false, 5000000, true},
      {"same encoder, later out_time", false, 6000000, false},
      {"another encoder, same out_time", true, 5000000, false},
  };
  for (const auto& c : cases) {
    StreamTable table({"k"});
    table.encoderStarted(0, t0);
    int id = table.reportBegan("k");
    table.block(id, {}, at(5000000), t0 + seconds(1));
    table.reportEnded(id);
    if (c.newEncoder) {
      table.encoderEnded(0);
      table.encoderStarted(0, t0 + seconds(2));
    }
    id = table.reportBegan("k");
    table.block(id, {}, at(c.reopenedAt), t0 + seconds(8));
    EXPECT_EQ(table.firstStalled(t0 + seconds(12), seconds(10)).has_value(), c.stalled) << c.name;
  }
}

// A place that waits to start again: its phase, count, reason and time; it is down, and not
// stalled.
TEST(StreamTable, RestartPlanned) {
  Clock::time_point t0{};
  StreamTable table({"k"});
  table.encoderStarted(0, t0);
  table.encoderEnded(0);
  table.restartPlanned(0, "exit status 1", t0 + seconds(1));
  table.encoderStarted(0, t0 + seconds(1));
  table.encoderEnded(0);
  table.restartPlanned(0, "signal: SIGKILL (Killed)", t0 + seconds(3));
  const StreamState& s = table.streams()[0];
  EXPECT_EQ(s.phase, StreamState::Phase::kRestarting);
  EXPECT_EQ(s.restarts, 2u);
  EXPECT_EQ(s.endReason, "signal: SIGKILL (Killed)");
  EXPECT_EQ(s.restartAt, t0 + seconds(3));
  EXPECT_FALSE(isUp(s, t0 + seconds(2), seconds(10)));
  EXPECT_EQ(table.firstStalled(t0 + seconds(60), seconds(10)), std::nullopt);
}

TEST(StreamTable, BlockFigures) {
  Clock::time_point t0{};
  StreamTable table({"key"});
  table.encoderStarted(0, t0);
  int id = table.reportBegan("key");
  BlockFigures f = at(2500000);
  f.frame = "75";
  f.dropFrames = "1";
  f.dupFrames = "2";
  table.block(id, {"key", "30.00", "8000.0kbits/s", "0.5x"}, f, t0 + seconds(1));
  const StreamState& s = table.streams()[0];
  EXPECT_EQ(s.fps, 30.0);
  EXPECT_EQ(s.bitrate, 8000000.0);
  EXPECT_EQ(s.speed, 0.5);
  EXPECT_EQ(s.frames, 75u);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.duplicated, 2u);
  EXPECT_EQ(s.lastOutTime, 2500000);
  // N/A takes a figure away rather than keeping the last one.
  table.block(id, {"key", "N/A", "N/A", "N/A"}, f, t0 + seconds(2));
  EXPECT_EQ(s.fps, std::nullopt);
  EXPECT_EQ(s.bitrate, std::nullopt);
  EXPECT_EQ(s.frames, 75u);
}

TEST(StreamTable, StallMessages) {
  Clock::time_point t0{};
  StreamTable table({"secret-key-abcd", "other-key-wxyz"});
  table.encoderStarted(0, t0);
  table.encoderStarted(1, t0);
  int id = table.reportBegan("other-key-wxyz");
  table.block(id, {}, at(3723250000), t0 + seconds(3));
  table.block(id, {}, at(3723250000), t0 + seconds(58));
  EXPECT_EQ(table.stallReason(0, t0 + seconds(60), seconds(60)),
            "no progress for 60 s (no report since it started)");
  EXPECT_EQ(table.stallReason(1, t0 + seconds(63), seconds(60)),
            "no progress for 60 s (out_time 01:02:03.25, last report 5 s ago)");
}

// A reload's new list: kept streams keep their state, their open reports and their numbers
// wherever they move; a removed stream's report feeds nothing; an added one starts afresh.
TEST(StreamTable, Reshape) {
  Clock::time_point t0{};
  StreamTable table({"a", "b", "c"});
  for (size_t p = 0; p < 3; ++p) table.encoderStarted(p, t0);
  int ra = table.reportBegan("a"), rb = table.reportBegan("b"), rc = table.reportBegan("c");
  table.block(rc, {}, at(1), t0 + seconds(1));
  table.reshape({"c", "a", "d"}, {2, 0, std::nullopt}, {3, 1, 4});
  const std::vector<StreamState>& s = table.streams();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].key, "c");
  EXPECT_EQ(s[0].blocks, 1u);
  EXPECT_EQ(s[0].phase, StreamState::Phase::kRunning);
  EXPECT_EQ(s[2].key, "d");
  EXPECT_EQ(s[2].label, keyLabel("d"));
  EXPECT_EQ(s[2].phase, StreamState::Phase::kWaiting);
  EXPECT_EQ((std::vector<size_t>{s[0].number, s[1].number, s[2].number}),
            (std::vector<size_t>{3, 1, 4}));
  table.block(rc, {}, at(2), t0 + seconds(2));
  table.block(ra, {}, at(2), t0 + seconds(2));
  table.block(rb, {}, at(2), t0 + seconds(2));
  EXPECT_EQ(s[0].blocks, 2u);
  EXPECT_EQ(s[1].blocks, 1u);
  EXPECT_EQ(s[2].blocks, 0u);
  // The stream started again for the new place is matched to its own report.
  table.encoderStarted(2, t0 + seconds(3));
  int rd = table.reportBegan("d");
  table.block(rd, {}, at(1), t0 + seconds(4));
  EXPECT_EQ(s[2].blocks, 1u);
}

}  // namespace
