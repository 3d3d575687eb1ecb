// Exit statuses as the messages show them, with the hexadecimal form of Windows' crash codes.
#include "exit_status.h"

#include <gtest/gtest.h>

namespace {

TEST(ExitStatus, Text) {
  static const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {1, "exit status 1"},
      {3, "exit status 3"},
      {0xBFFFFFFFu, "exit status 3221225471"},
      {0xC0000005u, "exit status 3221225477 (0xC0000005)"},
      {0xC000013Au, "exit status 3221225786 (0xC000013A)"},
      {0xDFFFFFFFu, "exit status 3758096383 (0xDFFFFFFF)"},
      // A program's own negative status: -1, and ffmpeg's -10054 (a reset connection).
      {0xFFFFFFFFu, "exit status 4294967295"},
      {0xFFFFD8BAu, "exit status 4294957242"},
  };
  for (const auto& c : cases) EXPECT_EQ(exitStatusText(c.code), c.text) << "case: " << c.code;
}

}  // namespace
