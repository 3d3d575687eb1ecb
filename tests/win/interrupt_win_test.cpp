// The interrupt watcher on Windows: Ctrl-C is ours to handle from its start, even when the
// parent had it ignored.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include "interrupt.h"

namespace {

// The flag that SetConsoleCtrlHandler(nullptr, TRUE) sets and a new process group starts with:
// bit 0 of ConsoleFlags in the process parameters (after four ULONGs and the console handle).
// Windows consults it when Ctrl-C arrives, before any handler is called.
bool ctrlCIgnored() {
  PROCESS_BASIC_INFORMATION info{};
  EXPECT_EQ(NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &info,
                                      sizeof info, nullptr),
            0);
  auto* params = reinterpret_cast<const char*>(info.PebBaseAddress->ProcessParameters);
  ULONG flags;
  memcpy(&flags, params + 4 * sizeof(ULONG) + sizeof(HANDLE), sizeof flags);
  return flags & 1;
}

TEST(InterruptWin, CtrlCEnabledWhenWatching) {
  // A control for the reading of the flag, then the state a new process group starts in.
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
  ASSERT_FALSE(ctrlCIgnored());
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
  ASSERT_TRUE(ctrlCIgnored());
  EXPECT_EQ(watchInterrupt([] {}), "");
  EXPECT_FALSE(ctrlCIgnored()) << "Ctrl-C still ignored after watchInterrupt";
}

}  // namespace
