// The handle list of a Windows start, as a pure function on every system.
#include "handle_list.h"

#include <gtest/gtest.h>

namespace {

TEST(HandleList, EachStandardStreamOnce) {
  int a, b, c;  // three distinct handles
  const struct {
    const char* name;
    void *in, *out, *err;
    std::vector<void*> want;
  } cases[] = {
      {"three of their own (the supervisor's pipe as standard error)", &a, &b, &c, {&a, &b, &c}},
      {"output and error one", &a, &b, &b, {&a, &b}},
      {"error the input's", &a, &b, &a, {&a, &b}},
      {"all one", &a, &a, &a, {&a}},
      {"input and output one", &a, &a, &c, {&a, &c}},
  };
  for (const auto& t : cases) EXPECT_EQ(handleList(t.in, t.out, t.err), t.want) << t.name;
}

}  // namespace
