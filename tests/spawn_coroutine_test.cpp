// The one way a coroutine starts: what escapes it, or keeps it from starting, reaches the one
// place its starter named, as an Error; a coroutine that ends well tells nobody.
#include "spawn_coroutine.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;

enum class Outcome { kEnds, kBadAlloc, kThrowsInt, kCannotStart };

asio::awaitable<void> work(Outcome o) {
  if (o == Outcome::kBadAlloc) throw std::bad_alloc();
  if (o == Outcome::kThrowsInt) throw 7;
  co_return;
}

TEST(Spawn, FailureGoesToTheStartersPlace) {
  static const struct {
    Outcome outcome;
    std::vector<std::string> want;  // the failures handed over
    bool beforeTheLoop;             // handed over at once, not on the loop
  } cases[] = {
      {Outcome::kEnds, {}, false},
      {Outcome::kBadAlloc, {"std::bad_alloc"}, false},
      {Outcome::kThrowsInt, {"unknown error"}, false},
      {Outcome::kCannotStart, {"no room for its frame"}, true},
  };
  for (const auto& c : cases) {
    asio::io_context loop;
    std::vector<std::string> failures;
    spawn(
        loop,
        [&] {
          if (c.outcome == Outcome::kCannotStart) throw std::runtime_error("no room for its frame");
          return work(c.outcome);
        },
        [&](const Error& e) { failures.push_back(e.message()); });
    EXPECT_EQ(failures.size(), c.beforeTheLoop ? c.want.size() : 0u) << static_cast<int>(c.outcome);
    loop.run();
    EXPECT_EQ(failures, c.want) << static_cast<int>(c.outcome);
  }
}

}  // namespace
