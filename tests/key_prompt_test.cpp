// The wait for a key after a fatal line: when it comes, and which key ends it.
#include "key_prompt.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyPrompt, PromptKey) {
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

// The wait after a fatal line: only on a console a person sees, that closes with the program.
TEST(KeyPrompt, WaitsForKey) {
  static const struct {
    const char* name;
    ConsoleSight sight;  // input is console, processes, has a window, started hidden
    bool waits;
  } cases[] = {
      // In Windows Terminal and on a Wine console too: their window is never shown.
      {"double-clicked: a console of its own", {true, 1, true, false}, true},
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
