// The wait before a stream starts again: growth, the cap, the reset.
#include "backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::seconds;

TEST(Backoff, GrowsToTheCapAndResets) {
  using Time = std::chrono::steady_clock::time_point;
  // Each end: how long its encoder had moved on (from its start to its last advance), and the
  // wait it must give.
  static const struct {
    const char* name;
    std::vector<std::pair<int, int>> ends;  // {moved on for, want wait}, in seconds
  } cases[] = {
      {"first end, at once", {{0, 1}}},
      {"doubling to the cap", {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {0, 30}, {0, 30}}},
      {"moved on briefly: still growing", {{0, 1}, {5, 2}, {59, 4}}},
      {"moved on for a while: back to the first", {{0, 1}, {0, 2}, {0, 4}, {60, 1}, {0, 2}}},
      {"reset at the cap", {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {0, 30}, {3600, 1}}},
  };
  for (const auto& c : cases) {
    Backoff b;
    // A clock that the test moves: each encoder starts after the last wait, and runs a while.
    Time now{};
    for (size_t i = 0; i < c.ends.size(); ++i) {
      Time started = now;
      Time lastAdvance = started + seconds(c.ends[i].first);
      now = lastAdvance + seconds(3);
      seconds wait = b.afterEnd(started, lastAdvance);
      EXPECT_EQ(wait, seconds(c.ends[i].second)) << c.name << ", end " << i + 1;
      now += wait;
    }
  }
}

}  // namespace
