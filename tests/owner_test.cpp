// The one owner of every kind of handle: each handle closed exactly once, whatever moves it.
#include "owner.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A kind whose close writes the handle down, so that a test sees what was closed, and how often.
std::vector<int> closed;
struct CountedTraits {
  using Handle = int;
  static int invalid() { return -1; }
  static void close(int h) { closed.push_back(h); }
};
using Counted = Owner<CountedTraits>;

TEST(Owner, EachHandleClosedOnce) {
  closed.clear();
  {
    Counted a(3), b(4);
    a = std::move(b);  // the old handle closed first, the new one held
    EXPECT_EQ(closed, std::vector<int>{3});
    EXPECT_EQ(a.get(), 4);
    EXPECT_FALSE(b.ok());
    Counted c(std::move(a));
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(c.get(), 4);
    Counted d(5);
    EXPECT_EQ(d.release(), 5);  // handed on: never closed here
    d.reset(6);
    d.reset(7);
    EXPECT_EQ(closed, (std::vector<int>{3, 6}));
  }
  // At the end of the scope: d's 7 and c's 4; the moved-from and released ones close nothing.
  EXPECT_EQ(closed, (std::vector<int>{3, 6, 7, 4}));
}

}  // namespace
