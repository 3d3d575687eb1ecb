// The secret scan that every black-box run makes of the program's output: which parts of a key
// it looks for.
#include <gtest/gtest.h>

#include "blackbox.h"

namespace {

TEST(Secrets, WhatALabelHides) {
  static const struct {
    const char* key;
    std::vector<std::string> want;
  } cases[] = {
      {"abcdefgh", {"abcdefgh", "abcd"}},
      {"abcdefgh?name=value", {"abcdefgh?name=value", "abcd", "?name=value"}},
      {"abcdefg", {"abcdefg"}},  // a hidden part of three bytes is too common to look for
      {"live-0123", {"live-0123", "live-"}},
      {"\xC3\xA9\xC3\xA9\xC3\xA9wxyz",
       {"\xC3\xA9\xC3\xA9\xC3\xA9wxyz", "\xC3\xA9\xC3\xA9\xC3\xA9"}},
      {"pq\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", {"pq\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(secretsOf(c.key), c.want) << c.key;
}

}  // namespace
