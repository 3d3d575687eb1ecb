// The watch of config.yaml on a real folder, on both systems: each way a file is saved is seen
// once, a burst of writes is one change, and the folder's other files are no change at all.
#include "config_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <filesystem>
#include <thread>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

TEST(ConfigWatch, WatchedNames) {
  static const struct {
    const char* name;
    const char* link;
    std::vector<std::string> want;
  } cases[] = {
      {"config.yaml", "", {"config.yaml"}},
      {"config.yaml", "..data/config.yaml", {"config.yaml", "..data"}},
      {"config.yaml", "other.yaml", {"config.yaml"}},
      {"config.yaml", "./keys/config.yaml", {"config.yaml"}},
      {"config.yaml", "/etc/multistream/config.yaml", {"config.yaml"}},
      {"config.yaml", "conf\\config.yaml", {"config.yaml", "conf"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchedNames(c.name, c.link), c.want) << c.link;
  }
}

TEST(ConfigWatch, HangupIsAReloadOnlyWithoutATerminal) {
  EXPECT_FALSE(hangupReloads(true));
  EXPECT_TRUE(hangupReloads(false));
}

class ConfigWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("multistream-watch-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void watch(const fs::path& file) {
    ASSERT_EQ(
        watchConfig(
            loop_, file.string(), std::chrono::milliseconds(100), [this] { ++calls_; }, &watch_)
            .message(),
        "");
    // The first looks of a poll are taken before any change.
    loop_.run_for(std::chrono::milliseconds(300));
    ASSERT_EQ(calls_, 0);
  }

  // Runs the loop until the count of changes grows, for 3 s at most, then 0.6 s more, so that a
  // second call would be seen; returns the calls since the last look.
  int changesAfter(const std::function<void()>& act) {
    int before = calls_;
    act();
    for (int i = 0; i < 30 && calls_ == before; ++i) loop_.run_for(std::chrono::milliseconds(100));
    loop_.run_for(std::chrono::milliseconds(600));
    return calls_ - before;
  }

  fs::path dir_;
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(loop_);
  int calls_ = 0;
  ConfigWatchOwner watch_;  // ends before the loop it is on
};

TEST_F(ConfigWatchTest, EachSaveOnce) {
  fs::path file = dir_ / "config.yaml";
  spit(file, "streamkeys: [a]\n");
  watch(file);
  static const struct {
    const char* name;
    int want;
    void (*act)(const fs::path& dir);
  } cases[] = {
      {"written in place", 1,
       [](const fs::path& d) { spit(d / "config.yaml", "streamkeys: [a, b]\n"); }},
      {"renamed over, as editors save", 1,
       [](const fs::path& d) {
         spit(d / ".config.yaml.swp", "streamkeys: [a, b, d]\n");
         fs::rename(d / ".config.yaml.swp", d / "config.yaml");
       }},
      {"another file of the folder", 0,
       [](const fs::path& d) { spit(d / "ffmpeg-1-stream1.log", "frame=1\n"); }},
      {"deleted and made anew", 1,
       [](const fs::path& d) {
         fs::remove(d / "config.yaml");
         spit(d / "config.yaml", "streamkeys: [e]\n");
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changesAfter([&] { c.act(dir_); }), c.want) << c.name;
  }
  // A burst of writes, the loop running between them as it does in the program: one change.
  EXPECT_EQ(changesAfter([&] {
              for (int i = 0; i < 4; ++i) {
                spit(file, "streamkeys: [a, b" + std::string(i, 'c') + "]\n");
                loop_.run_for(std::chrono::milliseconds(40));
              }
            }),
            1)
      << "a burst of writes";
}

#ifndef _WIN32
// A Kubernetes volume: config.yaml -> ..data/config.yaml, ..data -> a folder of one update; an
// update writes a new folder, points a new link at it and renames that link over ..data.
TEST_F(ConfigWatchTest, VolumeLinkSwapped) {
  fs::create_directories(dir_ / "..2026_01");
  spit(dir_ / "..2026_01" / "config.yaml", "streamkeys: [a]\n");
  fs::create_directory_symlink("..2026_01", dir_ / "..data");
  fs::create_symlink("..data/config.yaml", dir_ / "config.yaml");
  watch(dir_ / "config.yaml");
  EXPECT_EQ(changesAfter([&] {
              fs::create_directories(dir_ / "..2026_02");
              spit(dir_ / "..2026_02" / "config.yaml", "streamkeys: [a, b]\n");
              fs::create_directory_symlink("..2026_02", dir_ / "..data_tmp");
              fs::rename(dir_ / "..data_tmp", dir_ / "..data");
            }),
            1);
  // The volume removes the old update's folder afterwards; that is no change of what it reads.
  fs::remove_all(dir_ / "..2026_01");
  loop_.run_for(std::chrono::milliseconds(400));
  // As the image's start links it: the working folder's config.yaml to the volume's, a link into
  // its ..data; the next update swaps ..data there.
  fs::path link = dir_ / "work" / "config.yaml";
  fs::create_directories(link.parent_path());
  fs::create_symlink(dir_ / "config.yaml", link);
  int before = calls_;
  ConfigWatchOwner second;  // beside the first, which goes on
  ASSERT_EQ(watchConfig(
                loop_, link.string(), std::chrono::milliseconds(100), [this] { ++calls_; }, &second)
                .message(),
            "");
  EXPECT_EQ(changesAfter([&] {
              fs::create_directories(dir_ / "..2026_03");
              spit(dir_ / "..2026_03" / "config.yaml", "streamkeys: [c]\n");
              fs::create_directory_symlink("..2026_03", dir_ / "..data_tmp");
              fs::rename(dir_ / "..data_tmp", dir_ / "..data");
              fs::remove_all(dir_ / "..2026_02");
            }),
            2);  // the first watch's call and this one's
  EXPECT_EQ(calls_ - before, 2);
  // Written in place in the update's folder.
  EXPECT_EQ(changesAfter([&] { spit(dir_ / "..2026_03" / "config.yaml", "streamkeys: [d]\n"); }),
            2);
}
#endif

}  // namespace
