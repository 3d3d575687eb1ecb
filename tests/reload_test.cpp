// A reload's plan: the new list matched to the running places, restarts, the settings that wait,
// its line; and the reloader over a real file: refusals, unchanged bytes, a good save after a
// bad one.
#include "reload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace {

// Each plan in these tests and the fixture's reloader get this one URL, so a restart they see
// comes from a changed config, not from a changed address.
const std::string kURL = "http://localhost:8080/progress";

// Fills in the settings a plan compares, with fixed values, so two configs built here differ in
// their stream keys alone. Reload is on, which makes turning it off a change that a case can test.
Config listOf(std::vector<std::string> keys) {
  Config c;
  c.Server = "rtmp://a/live";
  c.VideoFilePath = "in.mp4";
  c.ProgressPort = 8080;
  c.Reload = true;
  c.StreamKeys = std::move(keys);
  return c;
}

using Places = std::vector<std::optional<size_t>>;
// Marks a new place that no running stream fills; any other value in Places is a zero-based index
// into the old list.
constexpr std::nullopt_t kNew = std::nullopt;

// from has one entry for each new place, removed holds old indexes, and a stream's number goes
// with it when it moves. For a, b, c cut to a, c, from is {0, 2}, removed is {1} and the numbers
// are 1 and 3. Equal keys are matched in their old order, each running place at most once: with a,
// a, b turned into b, a, the first a is kept and the second, index 1, ends.
TEST(ReloadPlan, Matching) {
  static const struct {
    const char* name;
    std::vector<std::string> was, now;
    Places from;
    std::vector<size_t> removed;
    std::vector<size_t> numbers;  // of the new places; the running ones are 1, 2, 3...
  } cases[] = {
      {"unchanged", {"a", "b"}, {"a", "b"}, {0, 1}, {}, {1, 2}},
      {"one added at the end", {"a", "b"}, {"a", "b", "c"}, {0, 1, kNew}, {}, {1, 2, 3}},
      {"one added first", {"a", "b"}, {"c", "a", "b"}, {kNew, 0, 1}, {}, {3, 1, 2}},
      {"the middle removed", {"a", "b", "c"}, {"a", "c"}, {0, 2}, {1}, {1, 3}},
      {"moved", {"a", "b", "c"}, {"c", "a", "b"}, {2, 0, 1}, {}, {3, 1, 2}},
      {"listed twice, kept", {"a", "b", "a"}, {"a", "a", "b"}, {0, 2, 1}, {}, {1, 3, 2}},
      {"listed twice, once removed", {"a", "a", "b"}, {"b", "a"}, {2, 0}, {1}, {3, 1}},
      {"listed once, now twice", {"a", "b"}, {"a", "b", "a"}, {0, 1, kNew}, {}, {1, 2, 3}},
      {"all replaced", {"a", "b"}, {"c"}, {kNew}, {0, 1}, {3}},
  };
  for (const auto& c : cases) {
    ReloadPlan plan = planReload(startingList(listOf(c.was)), listOf(c.now), kURL);
    EXPECT_EQ(plan.from, c.from) << c.name;
    EXPECT_EQ(plan.removed, c.removed) << c.name;
    EXPECT_EQ(plan.next.numbers, c.numbers) << c.name;
    EXPECT_EQ(plan.next.cfg.StreamKeys, c.now) << c.name;
    // Only the keys differ between the two configs, so moving, adding or removing one must neither
    // restart a kept stream nor leave a setting waiting.
    EXPECT_TRUE(plan.restarted.empty()) << c.name;
    EXPECT_TRUE(plan.waiting.empty()) << c.name;
  }
}

// A removed stream's number is never given again: its metrics series and report file stay its.
TEST(ReloadPlan, NumbersNeverReused) {
  RunningList r = startingList(listOf({"a", "b", "c"}));
  // Key c and its number 3 leave the list, but the counter stays at 4 because it is carried along
  // in next.
  r = planReload(r, listOf({"a", "b"}), kURL).next;
  EXPECT_EQ(r.nextNumber, 4u);
  // The returning c matches no running place, so it counts as new: it takes 4 and moves the
  // counter on to 5.
  ReloadPlan plan = planReload(r, listOf({"a", "b", "c"}), kURL);
  EXPECT_EQ(plan.from, (Places{0, 1, kNew}));
  EXPECT_EQ(plan.next.numbers, (std::vector<size_t>{1, 2, 4}));
  EXPECT_EQ(plan.next.nextNumber, 5u);
}

// A changed setting does one of three things: it restarts both streams, it waits for the next
// start, or it has no effect. The place matching must stay {0, 1} in each case, since a restarted
// stream still keeps its place.
TEST(ReloadPlan, RestartsAndWaitingSettings) {
  static const struct {
    const char* name;
    void (*change)(Config&);
    std::vector<size_t> restarted;
    std::vector<std::string> waiting;
  } cases[] = {
      {"server", [](Config& c) { c.Server = "rtmp://b/live"; }, {0, 1}, {}},
      {"video file", [](Config& c) { c.VideoFilePath = "other.mp4"; }, {0, 1}, {}},
      {"print_report", [](Config& c) { c.PrintReport = true; }, {0, 1}, {}},
      {"progress_url, which nothing uses", [](Config& c) { c.ProgressURL = "x"; }, {}, {}},
      {"progress_port", [](Config& c) { c.ProgressPort = 9090; }, {}, {"progress_port"}},
      {"stall and metrics",
       [](Config& c) {
         // Two settings change at once because the vectors are compared in order, so this also
         // fixes the order in which the waiting names are listed.
         c.StallSeconds = 30;
         c.Metrics = ListenAddress{"127.0.0.1", 9464};
       },
       {},
       {"stall_seconds", "metrics_address"}},
      {"reload turned off", [](Config& c) { c.Reload = false; }, {}, {"reload"}},
  };
  const Config was = listOf({"a", "b"});
  for (const auto& c : cases) {
    // Each case changes a fresh copy; otherwise the change of one case would still be there in the
    // next.
    Config now = was;
    c.change(now);
    ReloadPlan plan = planReload(startingList(was), now, kURL);
    EXPECT_EQ(plan.from, (Places{0, 1})) << c.name;
    EXPECT_EQ(plan.restarted, c.restarted) << c.name;
    EXPECT_EQ(plan.waiting, c.waiting) << c.name;
    // The waiting settings run on as they were; the rest is the file's.
    Config want = now;
    // The expected config is the new one with the four waiting settings put back. A later reload
    // is planned against next.cfg, so a waiting value stored there would pass for one already in
    // effect.
    want.ProgressPort = was.ProgressPort;
    want.StallSeconds = was.StallSeconds;
    want.Metrics = was.Metrics;
    want.Reload = was.Reload;
    EXPECT_EQ(plan.next.cfg, want) << c.name;
  }
}

// A label hides all but the last four characters: key-aaaa1111 has twelve, so eight stars come
// before 1111. Kept counts the matched streams that don't restart, which is why two restarts leave
// 0 kept.
TEST(ReloadPlan, Lines) {
  static const struct {
    const char* name;
    void (*change)(Config&);
    const char* want;
  } cases[] = {
      {"nothing changed", [](Config&) {},
       "Reloaded config.yaml: 0 added, 0 removed, 0 restarted, 2 kept"},
      {"added and removed",
       [](Config& c) {
         c.StreamKeys = {"key-aaaa1111", "key-cccc3333", "key-dddd4444"};
       },
       "Reloaded config.yaml: 2 added (********3333, ********4444), 1 removed (********2222), 0 "
       "restarted, 1 kept"},
      {"restarted, a key's query hidden", [](Config& c) { c.Server = "rtmp://b/live"; },
       "Reloaded config.yaml: 0 added, 0 removed, 2 restarted (********1111, ********2222), 0 "
       "kept"},
      {"one setting waits", [](Config& c) { c.ProgressPort = 1; },
       "Reloaded config.yaml: 0 added, 0 removed, 0 restarted, 2 kept; progress_port waits for "
       "the next start"},
      {"three settings wait",
       [](Config& c) {
         // With three names the line puts a comma after the first and "and" before the last, and
         // the verb turns from "waits" to "wait".
         c.ProgressPort = 1;
         c.StallSeconds = 5;
         c.Metrics = ListenAddress{"", 1};
       },
       "Reloaded config.yaml: 0 added, 0 removed, 0 restarted, 2 kept; progress_port, "
       "stall_seconds and metrics_address wait for the next start"},
  };
  const Config was = listOf({"key-aaaa1111", "key-bbbb2222"});
  RunningList r = startingList(was);
  for (const auto& c : cases) {
    Config now = was;
    c.change(now);
    // The line needs the running list as well as the plan: a removed key is known to the plan only
    // by its old index, and its text is no longer in the new list.
    EXPECT_EQ(reloadLine(r, planReload(r, now, kURL)), c.want) << c.name;
  }
}

// The label is made from the part before the question mark: live_77771234 has thirteen characters,
// giving nine stars and 1234. Taking the last four of the whole key would print the end of the
// token.
TEST(ReloadPlan, QueryOfAKeyNeverShown) {
  RunningList r = startingList(listOf({"a"}));
  std::string line =
      reloadLine(r, planReload(r, listOf({"a", "live_77771234?token=s3cr3t"}), kURL));
  EXPECT_EQ(line, "Reloaded config.yaml: 1 added (*********1234), 0 removed, 0 restarted, 1 kept");
}

// The reloader over a real file, as the watch and the signal call it.
class ReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() /
        ("multistream-reload-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The directory name holds the test's name, so tests of this fixture don't share files. What
    // an earlier run left behind is cleared first, or its config.yaml could be read here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "config.yaml").string();
    Config start;
    // The running config is parsed from the same kind of text the tests save later, port 8080
    // included, so a save with other keys differs in nothing else. No file is written yet; each
    // test makes its own. A parse failure is fatal here, which keeps the test body from using an
    // empty reloader_.
    ASSERT_EQ(parseConfig(yamlFor({"key-aaaa1111", "key-bbbb2222"}, "reload: true\n", 8080), &start)
                  .message(),
              "");
    Reloader::Hooks hooks;
    // The hooks only record what they are given, so the tests can check plans, lines and counts
    // without an encoder.
    hooks.apply = [this](const ReloadPlan& p) { applied_.push_back(p); };
    hooks.log = [this](const std::string& line) { lines_.push_back(line); };
    // The conditional yields the member itself, not a copy, so the increment lands in taken_ or
    // refused_.
    hooks.counted = [this](bool taken) { ++(taken ? taken_ : refused_); };
    reloader_.emplace(file_, startingList(start), kURL, hooks);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string file_;
  std::optional<Reloader> reloader_;
  std::vector<ReloadPlan> applied_;
  std::vector<std::string> lines_;
  int taken_ = 0, refused_ = 0;
};

// The cases share one reloader and run in order, so each refusal must also leave it able to judge
// the next file.
TEST_F(ReloaderTest, RefusedFilesChangeNothing) {
  static const struct {
    const char* name;
    const char* text;  // nullptr: no file
    const char* want;
  } cases[] = {
      {"YAML error", "streamkeys: [a\n",
       "Error reading config file: line 2, column 1: did not find expected ',' or ']' (while "
       "parsing a flow sequence at line 1, column 13); not reloaded, the run goes on as it was"},
      {"wrong type", "streamkeys: abc\n",
       "Error reading config file: line 1, column 13: cannot decode a scalar into streamkeys "
       "(list of texts); not reloaded, the run goes on as it was"},
      {"cut in a word", "server: rtmp://a/live\nstreamke",
       "Error reading config file: line 3, column 1: could not find expected ':' (while scanning "
       "a simple key at line 2, column 1); not reloaded, the run goes on as it was"},
      {"cut before the keys", "server: rtmp://a/live\nstreamkeys:\n",
       "Error reading config file: streamkeys is empty or missing; a reload never ends every "
       "stream (stop the program for that); not reloaded, the run goes on as it was"},
      {"empty", "",
       "Error reading config file: streamkeys is empty or missing; a reload never ends every "
       "stream (stop the program for that); not reloaded, the run goes on as it was"},
      {"gone", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Only the lines are cleared for each case; the refusals add up over the loop, one for each of
    // the six cases.
    lines_.clear();
    std::filesystem::remove(file_);
    if (c.text) spit(file_, c.text);
    reloader_->reload(false);
    ASSERT_EQ(lines_.size(), 1u) << c.name;
    if (c.want) {
      EXPECT_EQ(lines_[0], c.want) << c.name;
    } else {
      // The text after the path is the system's own reason, so only the start of the line is
      // compared; rfind from position 0 can match nowhere else.
      EXPECT_EQ(lines_[0].rfind("Error reading config file: open " + file_ + ": ", 0), 0u)
          << c.name << ": " << lines_[0];
    }
    EXPECT_TRUE(applied_.empty()) << c.name;
    EXPECT_EQ(reloader_->running().cfg.StreamKeys,
              (std::vector<std::string>{"key-aaaa1111", "key-bbbb2222"}))
        << c.name;
  }
  EXPECT_EQ(refused_, 6);
  EXPECT_EQ(taken_, 0);

  // The next good save is taken, against the list that still runs.
  spit(file_, yamlFor({"key-aaaa1111", "key-bbbb2222", "key-cccc3333"}, "reload: true\n", 8080));
  // The plan keeps places 0 and 1, which shows that the refused files in between did not replace
  // the list it is compared with.
  reloader_->reload(false);
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].from, (Places{0, 1, kNew}));
  EXPECT_EQ(lines_.back(),
            "Reloaded config.yaml: 1 added (********3333), 0 removed, 0 restarted, 2 kept");
  EXPECT_EQ(taken_, 1);
}

// A save of the same bytes is no change; a reload asked for is taken all the same.
TEST_F(ReloaderTest, SameBytes) {
  const std::string text = yamlFor({"key-aaaa1111"}, "reload: true\n", 8080);
  spit(file_, text);
  reloader_->reload(false);
  reloader_->reload(false);
  // The first call drops the second of the two starting keys, index 1; the second call finds the
  // same bytes and must not apply another plan.
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].removed, (std::vector<size_t>{1}));
  // Passing true skips the check for unchanged bytes, so a plan is applied and a line logged even
  // though nothing differs.
  reloader_->reload(true);
  ASSERT_EQ(applied_.size(), 2u);
  EXPECT_EQ(lines_.back(), "Reloaded config.yaml: 0 added, 0 removed, 0 restarted, 1 kept");
  // The same refused bytes are refused once.
  spit(file_, "streamkeys: abc\n");
  // Refused bytes are remembered like accepted ones, so a bad file left in place is not reported
  // and counted again at each look.
  reloader_->reload(false);
  reloader_->reload(false);
  EXPECT_EQ(refused_, 1);
}

}  // namespace
