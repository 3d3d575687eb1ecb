// The Windows rules as plain functions: on Linux against the rules as written, and under Wine
// also against Windows' own reading of a command line.
#include "win_rules.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
//
#include <shellapi.h>
#endif

namespace {

// Quotes are added for an empty argument or one holding a space, tab, newline or quote.
// Backslashes are doubled only where a quote follows, and the closing quote counts as one: the
// folder ending in a single backslash comes out with two, or the parser would take the closing
// quote for a literal one and run on into the next argument.
TEST(WinRules, QuoteArg) {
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

// The empty last argument must still appear as a pair of quotes, or the program would receive one
// argument fewer. With no arguments the line ends at the program's name, with no space after it.
TEST(WinRules, CommandLine) {
  EXPECT_EQ(commandLine("ffmpeg", {"-i", "my video.mp4", ""}), "ffmpeg -i \"my video.mp4\" \"\"");
  EXPECT_EQ(commandLine("ffmpeg", {}), "ffmpeg");
}

#ifdef _WIN32
// Windows' own parser gives every argument back whole.
TEST(WinRules, CommandLineReadBackByWindows) {
  // The entry of two backslashes and a quote is the hardest to escape: both backslashes double to
  // four, a fifth escapes the quote, and the parser must turn them back into two and a quote.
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
  // The extra one is the program's name in argv[0]. A wrong count has to stop the test here, since
  // the loop below would otherwise index past the end of argv.
  ASSERT_EQ(n, static_cast<int>(args.size()) + 1) << toUtf8(line);
  EXPECT_EQ(toUtf8(argv[0]), "ffmpeg");
  for (size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(toUtf8(argv[i + 1]), args[i]) << "case " << i << ": " << args[i];
  // The pointers and the strings they point to are one block, so a single LocalFree releases them
  // all.
  LocalFree(argv);
}
#endif

// The rows take one, two, three and four bytes of UTF-8. Only the last needs two units: 0x1F3A5
// less 0x10000 is 0xF3A5, whose upper ten bits 0x3C give 0xD83C and whose lower ten 0x3A5 give
// 0xDFA5.
TEST(WinRules, Utf16RoundTrip) {
  static const struct {
    const char* utf8;
    // Built from numbers, one UTF-16 unit to an element, because wchar_t has 32 bits on Linux and
    // a wide literal of U+1F3A5 would be a single element there.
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

// Bad input is never refused: in these rows each offending byte turns into one U+FFFD, not each
// sequence, so the three bytes of an encoded surrogate give three. The good text around them is
// kept.
TEST(WinRules, BadTextBecomesReplacement) {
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
  // The x after the unpaired half must survive: a converter that took it for the missing second
  // half would swallow it.
  EXPECT_EQ(toUtf8(std::wstring{wchar_t(0xD800), L'x'}), "\xef\xbf\xbdx") << "unpaired high";
  EXPECT_EQ(toUtf8(std::wstring(1, wchar_t(0xDC00))), "\xef\xbf\xbd") << "unpaired low";
}

// A full path needs a letter, a colon and a separator, or two separators followed by a server's
// name; either slash will do. C:ffmpeg depends on the drive's current folder and \ffmpeg on the
// current drive, so both are refused, as is a third leading separator, which leaves the server's
// name empty.
TEST(WinRules, AbsoluteDir) {
  static const struct {
    const char* dir;
    bool absolute;
  } cases[] = {
      {"C:\\ffmpeg\\bin", true},
      {"c:/ffmpeg", true},
      {"\\\\server\\share", true},
      {"//server/share", true},
      {"C:ffmpeg", false},
      {"\\ffmpeg", false},
      {"ffmpeg\\bin", false},
      {".", false},
      {"", false},
      {"C:", false},
      {"\\\\\\x", false},
      {"1:\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAbsoluteDir(c.dir), c.absolute) << "case: " << c.dir;
}

// The order of the candidates is part of the result: all extensions in the first folder, then all
// in the next. In "folder by folder" two folders and the extensions .exe and cmd give four names;
// cmd gains its dot, the empty extensions vanish, and D:/b/ gets no second separator.
TEST(WinRules, SearchCandidates) {
  using V = std::vector<std::string>;
  static const struct {
    const char* name;
    const char* path;
    // A null pointer is a variable that is not set, as for path above. Unset and empty PATHEXT
    // both fall back to the same four extensions, whereas an unset PATH gives no candidates at
    // all.
    const char* pathext;
    V want;
  } cases[] = {
      {"default extensions", "C:\\bin", nullptr,
       V{"C:\\bin\\ffmpeg.COM", "C:\\bin\\ffmpeg.EXE", "C:\\bin\\ffmpeg.BAT",
         "C:\\bin\\ffmpeg.CMD"}},
      {"empty PATHEXT", "C:\\bin\\", "",
       V{"C:\\bin\\ffmpeg.COM", "C:\\bin\\ffmpeg.EXE", "C:\\bin\\ffmpeg.BAT",
         "C:\\bin\\ffmpeg.CMD"}},
      {"folder by folder", "C:\\a;D:/b/", ".exe;cmd;;",
       V{"C:\\a\\ffmpeg.exe", "C:\\a\\ffmpeg.cmd", "D:/b/ffmpeg.exe", "D:/b/ffmpeg.cmd"}},
      {"relative, dot and empty entries skipped", ".;bin;;\\x;C:rel;\"C:\\Program Files\\f\"",
       ".EXE", V{"C:\\Program Files\\f\\ffmpeg.EXE"}},
      {"UNC", "\\\\srv\\tools", ".EXE", V{"\\\\srv\\tools\\ffmpeg.EXE"}},
      {"no PATH", nullptr, ".EXE", V{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(searchCandidates("ffmpeg", c.path, c.pathext).candidates, c.want)
        << "case: " << c.name;
}

// The note is made from what the search itself recorded, so it cannot disagree with the
// candidates. It begins with a space and is empty when there is nothing to tell, so it can be put
// straight after another message.
TEST(WinRules, SkippedPathNote) {
  static const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\ffmpeg\\bin;C:\\Windows", ""},
      {"", ""},
      {";C:\\Windows;;", ""},  // empty entries are no mistake of the user's
      {"\"C:\\Program Files\\ffmpeg\";C:\\Windows", ""},
      {"bin;C:\\Windows", " (1 entry of PATH skipped as not a full path: \"bin\")"},
      {"C:\\Windows;.", " (1 entry of PATH skipped as not a full path: \".\")"},
      {"C:\\Windows; C:\\ffmpeg\\bin",
       " (1 entry of PATH skipped as not a full path: \" C:\\ffmpeg\\bin\", which has spaces "
       "around it)"},
      // The one with spaces is named before the others: it is the likelier mistake.
      {"rel;\\dir;\t C:\\ffmpeg\\bin;C:\\x",
       " (3 entries of PATH skipped as not full paths, such as \"\t C:\\ffmpeg\\bin\", which has "
       "spaces around it)"},
      {"rel;tools", " (2 entries of PATH skipped as not full paths, such as \"rel\")"},
  };
  // PATHEXT stays unset because these cases turn on the folders alone.
  for (const auto& c : cases) {
    EXPECT_EQ(skippedNote(searchCandidates("ffmpeg", c.path, nullptr)), c.want) << c.path;
  }
}

// Windows' classic limit of 260 characters includes the terminating null, so 259 is the longest
// path that fits.
TEST(WinRules, PathTooLong) {
  EXPECT_FALSE(pathTooLong(259));
  EXPECT_TRUE(pathTooLong(260));
}

// A chunk never ends between the two halves of a surrogate pair.
TEST(WinRules, ConsoleChunk) {
  // Given as two units so that it is a pair on Linux too, where wchar_t could hold the character
  // in one.
  std::wstring pair = {static_cast<wchar_t>(0xD83C), static_cast<wchar_t>(0xDFA5)};  // U+1F3A5
  static const struct {
    const char* name;
    std::wstring text;
    // want is the number of units to write now. With "abc", a pair and "d", a cut after 4 units
    // would part the pair, so the chunk gives up one unit and ends at 3. A low half at the cut is
    // no reason to shorten it.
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
  // The leading x puts the high halves at odd positions, so a first cut after an even number of
  // units falls inside a pair. If the chunk size is odd, the second cut does, once the x is gone.
  for (int i = 0; i < 20000; ++i) text += pair;
  std::wstring_view left = text;
  size_t written = 0;
  while (!left.empty()) {
    size_t n = consoleChunk(left, kConsoleChunk);
    // A chunk of nothing would leave the text as it was and the loop would never end, so this has
    // to stop the test.
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, kConsoleChunk);
    wchar_t last = left[n - 1];
    EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << "chunk ending at " << written + n;
    written += n;
    left.remove_prefix(n);
  }
  EXPECT_EQ(written, text.size());
}

// Only the extension decides, in any case of letters. A folder called bat does not count, nor does
// a bare cmd, which has no extension.
TEST(WinRules, RunsThroughCmd) {
  static const struct {
    const char* file;
    bool cmd;
  } cases[] = {
      {"C:\\bin\\ffmpeg.cmd", true},  {"C:\\bin\\ffmpeg.BAT", true},  {"C:\\bin\\ffmpeg.Cmd", true},
      {"C:\\bin\\ffmpeg.exe", false}, {"C:\\bin\\ffmpeg.COM", false}, {"cmd", false},
      {"C:\\bat\\ffmpeg.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runsThroughCmd(c.file), c.cmd) << "case: " << c.file;
}

// The bits 0x0001 and 0x0004 are added to whatever was set, and none is cleared: 0x0018 with
// 0x0005 gives 0x001D.
TEST(WinRules, ScreenConsoleMode) {
  static const struct {
    unsigned long mode, want;
  } cases[] = {
      {0x0000, 0x0005},  // nothing set: both flags added
      {0x0002, 0x0007},  // wrap at end of line kept
      {0x0005, 0x0005},  // already on
      {0x0018, 0x001D},  // other flags (no auto-return, LVB grid) kept
  };
  for (const auto& c : cases)
    EXPECT_EQ(screenConsoleMode(c.mode), c.want) << "case: mode " << c.mode;
}

// The codes are plain numbers because windows.h is not included on Linux. An unknown code must not
// count as an interrupt, so only 0 and 1 are accepted.
TEST(WinRules, InterruptEvent) {
  static const struct {
    const char* name;
    unsigned long event;
    bool interrupt;
  } cases[] = {
      {"Ctrl-C", 0, true},  {"Ctrl-Break", 1, true}, {"console closed", 2, false},
      {"logoff", 5, false}, {"shutdown", 6, false},  {"unknown", 3, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isInterruptEvent(c.event), c.interrupt) << "case: " << c.name;
}

// Only a press counts, so letting go of a key already held when the wait begins does not end it.
// Shift, Ctrl, Alt, the Windows key and the lock keys do not count even when pressed. Letters and
// the space have their ASCII values as key codes; the rest are given in hex.
TEST(WinRules, PromptKey) {
  static const struct {
    const char* name;
    bool down;
    unsigned short key;
    bool ends;
  } cases[] = {
      {"letter", true, 'X', true},         {"Enter", true, 0x0D, true},
      {"space", true, ' ', true},          {"Escape", true, 0x1B, true},
      {"Ctrl-C's C", true, 'C', true},     {"letter released", false, 'X', false},
      {"Shift alone", true, 0x10, false},  {"Ctrl alone", true, 0x11, false},
      {"Alt alone", true, 0x12, false},    {"Caps Lock", true, 0x14, false},
      {"left Windows", true, 0x5B, false}, {"right Alt", true, 0xA5, false},
      {"Num Lock", true, 0x90, false},     {"F1", true, 0x70, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isPromptKey(c.down, c.key), c.ends) << "case: " << c.name;
}

// Cygwin and MSYS terminals hand a native program a pipe instead of a console, so its name is what
// gives them away. The whole name must match: a backslash, msys or cygwin, hex digits, pty with a
// number, then the direction and nothing more. Most refused rows spoil just one of these parts.
TEST(WinRules, TerminalPipeName) {
  static const struct {
    const wchar_t* name;
    bool terminal;
  } cases[] = {
      {L"\\msys-1888ae32e00d56aa-pty0-to-master", true},
      {L"\\msys-1888ae32e00d56aa-pty12-from-master", true},
      {L"\\cygwin-e022582115c10879-pty3-to-master", true},
      {L"\\cygwin-ABCDEF-pty0-from-master", true},
      {L"\\msys-1888ae32e00d56aa-pty0-to-master-nat", false},
      {L"\\msys-1888ae32e00d56aa-pty-to-master", false},
      {L"\\msys--pty0-to-master", false},
      {L"\\msys-xyz-pty0-to-master", false},
      {L"\\msys-1888ae32e00d56aa-cygpty0-to-master", false},
      {L"msys-1888ae32e00d56aa-pty0-to-master", false},
      {L"\\Device\\NamedPipe\\msys-1888-pty0-to-master", false},
      {L"\\mingw-1888ae32e00d56aa-pty0-to-master", false},
      {L"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isTerminalPipeName(c.name), c.terminal) << "case: " << toUtf8(c.name);
}

// The wait after a fatal line: only on a console a person sees, that closes with the program.
TEST(WinRules, WaitsForKey) {
  static const struct {
    const char* name;
    // The second number tells who shares the console: 1 is the program by itself, 2 adds a shell
    // or supervisor that keeps it open, and 0 is no console. The wait needs all four fields right,
    // {true, 1, true, false}; the rows after the first two spoil one or more of them.
    ConsoleSight sight;  // input is console, processes, has a window, started hidden
    bool waits;
  } cases[] = {
      {"double-clicked: a console of its own", {true, 1, true, false}, true},
      {"Windows Terminal or Wine: a window never shown", {true, 1, true, false}, true},
      {"CREATE_NO_WINDOW: no console window", {true, 1, false, false}, false},
      {"started with SW_HIDE", {true, 1, true, true}, false},
      {"standard input a file, pipe or NUL", {false, 1, true, false}, false},
      {"from cmd.exe or PowerShell: a shared console", {true, 2, true, false}, false},
      {"under the supervisor: shared, input NUL", {false, 2, true, false}, false},
      {"no console at all", {false, 0, false, false}, false},
      {"hidden and no window", {true, 1, false, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(waitsForKey(c.sight), c.waits) << "case: " << c.name;
}

}  // namespace
