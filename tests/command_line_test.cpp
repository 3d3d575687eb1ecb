// The command line of a Windows process: on Linux against the rules as written, and under Wine
// also against Windows' own reading of it.
#include "command_line.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
//
#include <shellapi.h>

#include "utf16.h"
#endif

namespace {

TEST(CommandLine, QuoteArg) {
  static const struct {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "a\\b"},              // backslashes alone are literal
      {"a\\\"b", "\"a\\\\\\\"b\""},  // one backslash before a quote: doubled, plus one
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},  // a trailing one is doubled
      {"end\\\\", "end\\\\"},  // no quotes needed, so nothing doubled
      {"&|%^<>", "&|%^<>"},    // not special to the C runtime's rules
      {"line\nbreak", "\"line\nbreak\""},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArg(c.arg), c.quoted) << "case: " << c.arg;
}

TEST(CommandLine, CommandLine) {
  EXPECT_EQ(commandLine("ffmpeg", {"-i", "my video.mp4", ""}), "ffmpeg -i \"my video.mp4\" \"\"");
  EXPECT_EQ(commandLine("ffmpeg", {}), "ffmpeg");
}

#ifdef _WIN32
// Windows' own parser gives every argument back whole.
TEST(CommandLine, CommandLineReadBackByWindows) {
  std::vector<std::string> args = {"plain",      "",
                                   "two words",  "tab\there",
                                   "say \"hi\"", "a\\\"b",
                                   "trailing\\", "C:\\dir with space\\",
                                   "\\\\\"",     "&|%^ \"&\" %PATH%",
                                   "\"",         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"};
  std::wstring line = toUtf16(commandLine("ffmpeg", args));
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, static_cast<int>(args.size()) + 1) << toUtf8(line);
  EXPECT_EQ(toUtf8(argv[0]), "ffmpeg");
  for (size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(toUtf8(argv[i + 1]), args[i]) << "case " << i << ": " << args[i];
  LocalFree(argv);
}
#endif

}  // namespace
