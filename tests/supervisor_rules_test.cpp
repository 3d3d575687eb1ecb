// The supervisor's rules as plain functions: its log's lines and bound, the lines of the
// program's standard error, the mutex name and exit statuses.
#include "supervisor_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One stream fed in every way it may arrive: whole, and cut at every byte.
TEST(SupervisorRules, LineSplitter) {
  static const struct {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
    std::string rest;
  } cases[] = {
      {"one line", "2026/01/02 03:04:05 FFmpeg error\n", {"2026/01/02 03:04:05 FFmpeg error"}, ""},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}, ""},
      {"a lone CR stays", "a\rb\n", {"a\rb"}, ""},
      {"empty lines", "\n\nx\n", {"", "", "x"}, ""},
      {"no end", "a\nlast", {"a"}, "last"},
      {"nothing", "", {}, ""},
      {"non-ASCII", "Vid\xc3\xa9o\n", {"Vid\xc3\xa9o"}, ""},
      {"a line of exactly the limit",
       std::string(kMaxLine, 'x') + "\n",
       {std::string(kMaxLine, 'x')},
       ""},
      {"a line past the limit in pieces",
       std::string(kMaxLine + 5, 'y') + "\n",
       {std::string(kMaxLine, 'y'), "yyyyy"},
       ""},
      {"no line end at all, past the limit",
       std::string(2 * kMaxLine + 1, 'z'),
       {std::string(kMaxLine, 'z'), std::string(kMaxLine, 'z')},
       "z"},
  };
  for (const auto& c : cases) {
    {
      LineSplitter whole;
      EXPECT_EQ(whole.feed(c.stream), c.lines) << "case: " << c.name << ", whole";
      EXPECT_EQ(whole.rest(), c.rest) << "case: " << c.name << ", whole";
      EXPECT_EQ(whole.rest(), "") << "case: " << c.name << ", rest taken once";
    }
    LineSplitter bytes;
    std::vector<std::string> got;
    for (char ch : c.stream) {
      for (std::string& l : bytes.feed(std::string_view(&ch, 1))) got.push_back(l);
    }
    EXPECT_EQ(got, c.lines) << "case: " << c.name << ", byte by byte";
    EXPECT_EQ(bytes.rest(), c.rest) << "case: " << c.name << ", byte by byte";
  }
}

TEST(SupervisorRules, LogLine) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(logLine(t, "multistream.exe ended"), "2026-01-02 03:04:05 multistream.exe ended\n");
  EXPECT_EQ(logLine(t, ""), "2026-01-02 03:04:05 \n");
}

TEST(SupervisorRules, MustRotate) {
  static const struct {
    const char* name;
    uint64_t size, adding;
    bool rotate;
  } cases[] = {
      {"empty log", 0, 10, false},
      {"fits", 100, 10, false},
      {"exactly full", kLogLimit - 10, 10, false},
      {"one byte past", kLogLimit - 10, 11, true},
      {"already past (a log left by another)", kLogLimit + 1, 1, true},
      {"one line longer than the limit, empty log", 0, kLogLimit * 2, false},
      {"one line longer than the limit, log in use", 1, kLogLimit * 2, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mustRotate(c.size, c.adding), c.rotate) << "case: " << c.name;
}

TEST(SupervisorRules, MutexName) {
  std::wstring a = supervisorMutexName(L"\\\\?\\C:\\STREAMS\\CHANNEL A");
  EXPECT_EQ(a, supervisorMutexName(L"\\\\?\\C:\\STREAMS\\CHANNEL A"));
  EXPECT_EQ(a.rfind(L"Global\\multistream-supervisor-", 0), 0u);
  EXPECT_EQ(a.size(), std::wstring(L"Global\\multistream-supervisor-").size() + 16);
  // Only the namespace's backslash: any other would name a namespace that does not exist.
  EXPECT_EQ(a.find(L'\\', 7), std::wstring::npos);
  EXPECT_NE(a, supervisorMutexName(L"\\\\?\\C:\\STREAMS\\CHANNEL B"));
  EXPECT_NE(a, supervisorMutexName(L"\\\\?\\C:\\STREAMS"));
  // However long the path, the name fits in MAX_PATH.
  EXPECT_EQ(supervisorMutexName(std::wstring(32000, L'X')).size(), a.size());
}

TEST(SupervisorRules, ExitStatusText) {
  static const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {1, "exit status 1"},
      {3, "exit status 3"},
      {0xBFFFFFFFu, "exit status 3221225471"},
      {0xC0000005u, "exit status 3221225477 (0xC0000005)"},
      {0xC000013Au, "exit status 3221225786 (0xC000013A)"},
      {0xFFFFFFFFu, "exit status 4294967295 (0xFFFFFFFF)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exitStatusText(c.code), c.text) << "case: " << c.code;
}

}  // namespace
