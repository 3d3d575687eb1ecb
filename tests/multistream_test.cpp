// The key label and the form of the fatal line.
#include "multistream.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace {

TEST(KeyLabel, Masks) {
  static const struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"", ""},
      {"a", "*"},
      {"abcd", "****"},
      {"abcde", "*bcde"},
      {"live_123456789_abcdef", "*****************cdef"},
      {"?name=value", ""},
      {"ab?cdefgh", "**"},
      {"abcdefgh?x=1?y=2", "****efgh"},
      {"key?", "***"},
      // Characters are code points: "é" is two bytes, "€" three, "😀" four.
      {"éééé", "****"},
      {"ééééé", "*éééé"},
      {"x€€€€", "*€€€€"},
      {"😀😀abcdef😀", "*****def😀"},
      {"ключ-трансляции", "***********яции"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyLabel(c.key), c.want) << c.key;
}

TEST(FatalLine, Format) {
  std::tm t = timeOf(2026, 1, 5, 7, 8, 9);
  EXPECT_EQ(fatalLine("boom", t), "2026/01/05 07:08:09 boom\n");
  EXPECT_EQ(fatalLine("ends with newline\n", t), "2026/01/05 07:08:09 ends with newline\n");
  EXPECT_EQ(fatalLine("", t), "2026/01/05 07:08:09 \n");
}

}  // namespace
