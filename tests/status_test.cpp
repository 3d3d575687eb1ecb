// What the metrics listener serves, without a socket: its routes, the status as JSON byte for
// byte, the history's ring and samples, and which connection gives way at the bound.
#include "status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_bound.h"
#include "history.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The path is matched exactly and by case once the query from '?' on is cut off, so "/metrics?x=1"
// is served while "/metrics/" and "/Metrics" are not found. The path is judged before the method:
// POST to the unknown "/other" gives 404, and 405 is kept for a known path asked with something
// other than GET or HEAD. Methods are case-sensitive too, hence 405 for "get".
TEST(StatusRoutes, Status) {
  static const struct {
    const char* method;
    const char* target;
    int want;
  } cases[] = {
      {"GET", "/metrics", 200},
      {"HEAD", "/metrics", 200},
      {"GET", "/metrics?x=1", 200},
      {"POST", "/metrics", 405},
      {"PUT", "/metrics", 405},
      {"DELETE", "/metrics", 405},
      {"get", "/metrics", 405},
      {"GET", "/metrics/", 404},
      {"GET", "/Metrics", 404},
      {"GET", "/progress", 404},
      {"POST", "/other", 404},
      {"GET", "/", 200},
      {"HEAD", "/", 200},
      {"GET", "/?x", 200},
      {"POST", "/", 405},
      {"GET", "/status.json", 200},
      {"GET", "/status.json?since=3", 200},
      {"PUT", "/status.json", 405},
      {"GET", "/status.js", 200},
      {"GET", "/status.css", 200},
      {"GET", "/status.svg", 200},
      {"GET", "/index.html", 404},
      {"GET", "//", 404},
      {"GET", "/favicon.ico", 404},
      {"OPTIONS", "/", 405},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routeStatus(c.method, c.target), c.want) << c.method << " " << c.target;
  }
  EXPECT_EQ(findRoute("/status.json?since=1")->resource, Resource::kStatus);
}

// The page names only what the program serves itself: every script, style and icon it loads is
// one of the routes, and the page's own script asks for nothing else.
TEST(StatusRoutes, PageLoadsOnlyItsOwn) {
  std::string page(staticResource(Resource::kPage));
  for (const char* want : {"src=\"/status.js\"", "href=\"/status.css\"", "href=\"/status.svg\""})
    EXPECT_NE(page.find(want), std::string::npos) << want;
  // No other address, and nothing inline that the page's policy would refuse.
  for (const char* other : {"http:", "https:", "style=", "<script>", "<style", " onload="})
    EXPECT_EQ(page.find(other), std::string::npos) << other;
  // A route can answer 200 with nothing in it, so the three resources the page refers to must also
  // have content.
  EXPECT_FALSE(staticResource(Resource::kScript).empty());
  EXPECT_FALSE(staticResource(Resource::kStyle).empty());
  EXPECT_FALSE(staticResource(Resource::kIcon).empty());
}

// The name must match whole ("sincex" does not count) and the value must be digits to its end.
// Anything else reads as 0, the same as no parameter, which asks for the samples from the start.
// The last two rows sit on either side of the 64-bit limit: the largest value is kept, and one
// more gives 0 instead of wrapping or clamping.
TEST(StatusQuery, Count) {
  static const struct {
    const char* target;
    uint64_t want;
  } cases[] = {
      {"/status.json", 0},
      {"/status.json?since=12", 12},
      {"/status.json?a=1&since=7", 7},
      {"/status.json?since=", 0},
      {"/status.json?since=-1", 0},
      {"/status.json?since=1x", 0},
      {"/status.json?sincex=4", 0},
      {"/status.json?since=18446744073709551615", UINT64_MAX},
      {"/status.json?since=18446744073709551616", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(queryCount(c.target, "since"), c.want) << c.target;
}

TEST(History, RingKeepsTheNewest) {
  History h;
  EXPECT_EQ(h.size(), 0u);
  // Five more than the ring holds, so samples 0 to 4 are overwritten. Index 0 is then the oldest
  // one left, number 5 with speed 5 / 10 = 0.5, and the last index is the newest, number
  // kHistorySamples + 4.
  for (size_t i = 0; i < kHistorySamples + 5; ++i)
    h.add({static_cast<float>(i), static_cast<float>(i) / 10});
  ASSERT_EQ(h.size(), kHistorySamples);
  EXPECT_EQ(h.at(0).bitrate, 5);
  EXPECT_EQ(h.at(kHistorySamples - 1).bitrate, static_cast<float>(kHistorySamples + 4));
  EXPECT_FLOAT_EQ(h.at(0).speed, 0.5f);
  // Ten minutes at most, and bounded whatever the run's length.
  EXPECT_EQ(kSampleInterval * kHistorySamples, std::chrono::minutes(10));
}

// What a sample keeps of a stream: its figures while it moves, zeros while it runs without
// moving, none while no encoder runs.
TEST(History, SampleOfAStream) {
  Clock::time_point t0{};
  StreamState moving;
  moving.phase = StreamState::Phase::kRunning;
  moving.advanced = true;
  moving.lastAdvance = t0;
  moving.bitrate = 8000000;
  moving.speed = 1.01;
  // Each copy differs from the moving stream in one field, so each row tests one condition.
  StreamState stuck = moving;
  stuck.lastAdvance = t0 - seconds(3);
  StreamState fresh = moving;
  // lastAdvance stays set here: without the advanced flag it must not make the stream count as
  // moving.
  fresh.advanced = false;
  StreamState ended = moving;
  ended.phase = StreamState::Phase::kEnded;
  StreamState noFigures = moving;
  // Only the missing figure turns into none; the speed is still kept.
  noFigures.bitrate.reset();
  static const struct {
    const char* name;
    const StreamState* s;
    float bitrate, speed;  // -1: none
  } cases[] = {
      {"moving", &moving, 8000000, 1.01f},    {"not moving for 3 s", &stuck, 0, 0},
      {"not moved yet", &fresh, 0, 0},        {"ended", &ended, -1, -1},
      {"N/A bitrate", &noFigures, -1, 1.01f},
  };
  for (const auto& c : cases) {
    // Sampled half a second after t0: the moving stream advanced 0.5 s ago, the stuck one 3.5 s
    // ago.
    History::Sample got = sampleOf(*c.s, t0 + milliseconds(500));
    // A missing figure is NaN, which equals nothing, itself included, so it is turned into the
    // table's -1 before comparing.
    EXPECT_EQ(std::isnan(got.bitrate) ? -1 : got.bitrate, c.bitrate) << c.name;
    EXPECT_EQ(std::isnan(got.speed) ? -1 : got.speed, c.speed) << c.name;
  }
}

// admit() returns the id that must give way, or nothing while there is room, and forgets that id
// itself. From longest idle to latest, the order after active(1) is 2, 3, 1; admitting 4 and 5
// pushes out 2 and 3, leaving 1, 4, 5.
TEST(ConnectionBound, IdleLongestGivesWay) {
  ConnectionBound b(3);
  EXPECT_EQ(b.admit(1), std::nullopt);
  EXPECT_EQ(b.admit(2), std::nullopt);
  EXPECT_EQ(b.admit(3), std::nullopt);
  b.active(1);  // 2 is now the one idle longest
  EXPECT_EQ(b.admit(4), std::optional<uint64_t>(2));
  EXPECT_EQ(b.admit(5), std::optional<uint64_t>(3));
  b.remove(1);
  EXPECT_EQ(b.admit(6), std::nullopt) << "room left by one that ended";
  EXPECT_EQ(b.size(), 3u);
  // An id that was never admitted must neither take a place nor disturb the order: the next three
  // admissions still push out 4, 5 and 6 in turn.
  b.active(99);
  b.remove(99);
  EXPECT_EQ(b.admit(7), std::optional<uint64_t>(4));
  EXPECT_EQ(b.admit(8), std::optional<uint64_t>(5));
  EXPECT_EQ(b.admit(9), std::optional<uint64_t>(6));
  EXPECT_EQ(b.size(), 3u);
}

// The whole document for a run of three places: one moving, one never started, one stalled.
TEST(StatusJson, Document) {
  // The keys also test the labels: the first is cut at its '?' before masking, and the third
  // leaves a quote, a backslash and a newline in its visible last four characters, which JSON must
  // escape.
  StreamTable t({"live_one?x=1", "second-key", "k\"\\\n!"});
  Clock::time_point t0 = Clock::time_point{} + seconds(1000);
  // Indexes here count from 0 while the document's places count from 1. Index 1 is never started,
  // so place 2 stays "waiting" with null figures.
  t.encoderStarted(0, t0);
  t.encoderStarted(2, t0);
  int r = t.reportBegan("live_one?x=1");
  BlockFigures f{"300", "1", "2", "10000000", "", ""};
  // The only progress of the run. Rendering at t0 + 20 s makes both ages of place 1 exactly 10 s,
  // enough for "stalled". Place 3 never reports, so its 20 s without progress count from its
  // encoder's start.
  t.block(r, {"live_one?x=1", "29.97", "8000.5kbits/s", "1.01x"}, f, t0 + seconds(10));
  // The first sample falls half a second after the block and keeps its figures, the second 10 s
  // after it and keeps zeros: [8000500,0]. Place 3 runs without moving and gets zeros in both;
  // place 2 has no encoder and gets nulls.
  t.sample(t0 + milliseconds(10500));
  t.sample(t0 + seconds(20));
  RunInfo run;
  run.version = "1.2.3";
  run.startTime = 1766017200;
  std::string got;
  renderStatusJson(t, run, t0 + seconds(20), 1766017220.25, 2, 0, &got);
  EXPECT_EQ(got,
            "{\"version\":\"1.2.3\",\"start_time\":1766017200,\"now\":1766017220.25,"
            "\"restart_streams\":false,\"history\":{\"interval_seconds\":2,\"length\":300,"
            "\"samples\":2},\"streams\":["
            "{\"id\":1,\"place\":1,\"label\":\"****_one\",\"state\":\"stalled\",\"fps\":29.97,"
            "\"bitrate_bits_per_second\":8000500,\"speed\":1.01,\"out_time_seconds\":10,"
            "\"last_report_age_seconds\":10,\"since_progress_seconds\":10,\"restarts\":0,"
            "\"reason\":null,\"restart_in_seconds\":null,\"frames\":300,"
            "\"dropped\":1,\"duplicated\":2,\"bitrate_history\":[8000500,0],"
            "\"speed_history\":[1.01,0]},"
            "{\"id\":2,\"place\":2,\"label\":\"******-key\",\"state\":\"waiting\",\"fps\":null,"
            "\"bitrate_bits_per_second\":null,\"speed\":null,\"out_time_seconds\":null,"
            "\"last_report_age_seconds\":null,\"since_progress_seconds\":null,\"restarts\":0,"
            "\"reason\":null,\"restart_in_seconds\":null,\"frames\":0,"
            "\"dropped\":0,\"duplicated\":0,\"bitrate_history\":[null,null],"
            "\"speed_history\":[null,null]},"
            "{\"id\":3,\"place\":3,\"label\":\"*\\\"\\\\\\u000a!\",\"state\":\"stalled\","
            "\"fps\":null,\"bitrate_bits_per_second\":null,\"speed\":null,"
            "\"out_time_seconds\":null,\"last_report_age_seconds\":null,"
            "\"since_progress_seconds\":20,\"restarts\":0,\"reason\":null,"
            "\"restart_in_seconds\":null,\"frames\":0,\"dropped\":0,\"duplicated\":0,"
            "\"bitrate_history\":[0,0],\"speed_history\":[0,0]}]}");
  // Only masked labels may leave the program, never a full key.
  EXPECT_EQ(got.find("live_one?x=1"), std::string::npos);
  EXPECT_EQ(got.find("second-key"), std::string::npos);

  // Only the samples after `since`; none when the page has them all.
  renderStatusJson(t, run, t0 + seconds(20), 1766017220.25, 2, 1, &got);
  EXPECT_NE(got.find("\"bitrate_history\":[0],\"speed_history\":[0]}"), std::string::npos) << got;
  renderStatusJson(t, run, t0 + seconds(20), 1766017220.25, 2, 2, &got);
  EXPECT_NE(got.find("\"bitrate_history\":[],\"speed_history\":[]}"), std::string::npos) << got;
}

// The state in a word, as scripts read it: a stream starts, moves on, stands still, ends.
TEST(StatusJson, States) {
  StreamTable t({"k1"});
  Clock::time_point t0{};
  RunInfo run;  // up within 10 s
  // Renders the document for a given moment and cuts out the word after "state":", which is 9
  // characters long. The table has one stream, so the first match is its own. Time is passed in,
  // so the test never waits.
  auto state = [&](Clock::time_point now) {
    std::string got;
    renderStatusJson(t, run, now, 0, 0, 0, &got);
    size_t at = got.find("\"state\":\"") + 9;
    return got.substr(at, got.find('"', at) - at);
  };
  EXPECT_EQ(state(t0), "waiting");
  t.encoderStarted(0, t0);
  EXPECT_EQ(state(t0 + seconds(9)), "starting");
  // The limit belongs to the stall: 9 s after the start is still "starting", exactly 10 s is not.
  EXPECT_EQ(state(t0 + seconds(10)), "stalled");
  int r = t.reportBegan("k1");
  // Progress brings a stalled stream back and opens a new window from t0 + 11 s, which is why it
  // is stalled again at 21 s.
  t.block(r, {"k1", "30", "1kbits/s", "1x"}, {"", "", "", "1000", "", ""}, t0 + seconds(11));
  EXPECT_EQ(state(t0 + seconds(12)), "moving");
  EXPECT_EQ(state(t0 + seconds(21)), "stalled");
  t.encoderEnded(0);
  // An ended encoder is no longer judged by its progress, though the last was 11 s ago.
  EXPECT_EQ(state(t0 + seconds(22)), "ended");
  // The plan alone counts as a restart, before the new encoder runs. Seen at 22 s with the start
  // due at 25 s, 3 s remain.
  t.restartPlanned(0, "exit status 1", t0 + seconds(25));
  EXPECT_EQ(state(t0 + seconds(22)), "restarting");
  std::string got;
  renderStatusJson(t, run, t0 + seconds(22), 0, 0, 0, &got);
  EXPECT_NE(got.find("\"restarts\":1,\"reason\":\"exit status 1\",\"restart_in_seconds\":3,"),
            std::string::npos)
      << got;
  // The new encoder gets a window of its own: at 26 s it is "starting", although the last progress
  // of the one before it is 15 s old.
  t.encoderStarted(0, t0 + seconds(25));
  EXPECT_EQ(state(t0 + seconds(26)), "starting");
}

}  // namespace
