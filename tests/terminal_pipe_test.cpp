// The MSYS and Cygwin terminals, told by their pipe's name.
#include "terminal_pipe.h"

#include <gtest/gtest.h>

#include "utf16.h"

namespace {

// The whole name has to match: a backslash, msys or cygwin, hex digits in no fixed number, a
// numbered pty and a direction. Extra text at either end, such as "-nat" or a device path, is
// enough to refuse it.
TEST(TerminalPipe, TerminalPipeName) {
  static const struct {
    // Begins with its backslash: the same text without one is a refused row.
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

}  // namespace
