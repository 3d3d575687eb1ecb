// How the status screen reaches a Windows console: its mode and its chunks.
#include "console_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A chunk never ends between the two halves of a surrogate pair.
TEST(ConsoleRules, ConsoleChunk) {
  std::wstring pair = {static_cast<wchar_t>(0xD83C), static_cast<wchar_t>(0xDFA5)};  // U+1F3A5
  static const struct {
    const char* name;
    std::wstring text;
    size_t max, want;
  } cases[] = {
      {"shorter than a chunk", L"abc", 4, 3},
      {"exactly a chunk", L"abcd", 4, 4},
      {"cut between two units", L"abcdef", 4, 4},
      {"pair across the cut", L"abc" + pair + L"d", 4, 3},
      {"pair before the cut", L"ab" + pair + L"cd", 4, 4},
      {"pair after the cut", L"abcd" + pair, 4, 4},
      {"pair is the whole chunk", pair + pair, 2, 2},
      {"lone low surrogate at the cut", L"abc" + pair.substr(1) + L"d", 4, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(consoleChunk(c.text, c.max), c.want) << c.name;
  // Written chunk by chunk, a long text of pairs is cut only between pairs.
  std::wstring text = L"x";
  for (int i = 0; i < 20000; ++i) text += pair;
  std::wstring_view left = text;
  size_t written = 0;
  while (!left.empty()) {
    size_t n = consoleChunk(left, kConsoleChunk);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, kConsoleChunk);
    wchar_t last = left[n - 1];
    EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << "chunk ending at " << written + n;
    written += n;
    left.remove_prefix(n);
  }
  EXPECT_EQ(written, text.size());
}

// The two flags the escape sequences need are on whatever the mode was, and every flag of the
// console's own (wrapping, no auto-return, the grid) stays as it was: each of the 32 modes made
// of the five output flags.
TEST(ConsoleRules, ScreenConsoleModeAddsOnlyWhatTheScreenNeeds) {
  // ENABLE_WRAP_AT_EOL_OUTPUT, DISABLE_NEWLINE_AUTO_RETURN, ENABLE_LVB_GRID_WORLDWIDE
  const unsigned long others[] = {0x0002, 0x0008, 0x0010};
  const unsigned long needed = kProcessedOutput | kVirtualTerminal;
  for (unsigned long mode = 0; mode < 32; ++mode) {
    unsigned long got = screenConsoleMode(mode);
    EXPECT_EQ(got & needed, needed) << "mode " << mode;
    for (unsigned long flag : others)
      EXPECT_EQ(got & flag, mode & flag) << "mode " << mode << ", flag " << flag;
    EXPECT_EQ(got & ~(needed | others[0] | others[1] | others[2]), 0u) << "mode " << mode;
    EXPECT_EQ(screenConsoleMode(got), got) << "mode " << mode << " twice";
  }
}

}  // namespace
