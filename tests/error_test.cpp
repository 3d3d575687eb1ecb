// The one error shape: what is a failure and what its message is.
#include "error.h"

#include <gtest/gtest.h>

namespace {

TEST(Error, SuccessAndFailure) {
  static const struct {
    const char* name;
    Error e;
    bool failed;
    const char* message;
  } cases[] = {
      {"success", Error(), false, ""},
      {"a reason", Error("listen tcp: refused"), true, "listen tcp: refused"},
      // A reason that came out empty (a library's what()) is still a failure.
      {"an empty reason", Error(""), true, "unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(c.e), c.failed) << c.name;
    EXPECT_EQ(c.e.message(), c.message) << c.name;
  }
}

}  // namespace
