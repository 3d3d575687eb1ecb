// UTF-8 to UTF-16 and back, with what each does with text that is not well formed.
#include "utf16.h"

#include <gtest/gtest.h>

namespace {

// Sequences of one to four bytes are converted both ways. The last needs a surrogate pair: 0x1F3A5
// less 0x10000 is 0xF3A5, whose top bits 0x3C give 0xD83C and low ten bits 0x3A5 give 0xDFA5.
TEST(Utf16, Utf16RoundTrip) {
  static const struct {
    const char* utf8;
    std::wstring utf16;
  } cases[] = {
      {"abc", L"abc"},
      {"\xc3\xa9", std::wstring(1, wchar_t(0xE9))},
      {"\xe2\x82\xac", std::wstring(1, wchar_t(0x20AC))},
      {"\xf0\x9f\x8e\xa5", std::wstring{wchar_t(0xD83C), wchar_t(0xDFA5)}},  // U+1F3A5
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toUtf16(c.utf8), c.utf16) << "case: " << c.utf8;
    EXPECT_EQ(toUtf8(c.utf16), c.utf8) << "case: " << c.utf8;
  }
}

// Each bad byte becomes its own U+FFFD, not each bad sequence: the cut "\xe2\x82" gives two, and
// good text around it stays.
TEST(Utf16, BadTextBecomesReplacement) {
  const std::wstring r(1, wchar_t(0xFFFD));
  static const struct {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"lone continuation", "a\x80z", L"a" + r + L"z"},
      {"cut sequence", "a\xe2\x82", L"a" + r + r},
      {"overlong slash", "\xc0\xaf", r + r},
      {"surrogate in UTF-8", "\xed\xa0\x80", r + r + r},
      {"past U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(toUtf16(c.utf8), c.utf16) << "case: " << c.name;
  // Backwards, one unpaired unit gives one U+FFFD, and the x after it survives.
  EXPECT_EQ(toUtf8(std::wstring{wchar_t(0xD800), L'x'}), "\xef\xbf\xbdx") << "unpaired high";
  EXPECT_EQ(toUtf8(std::wstring(1, wchar_t(0xDC00))), "\xef\xbf\xbd") << "unpaired low";
}

}  // namespace
