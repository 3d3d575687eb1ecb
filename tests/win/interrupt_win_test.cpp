// The interrupt on Windows: the console control handler takes Ctrl-C and Ctrl-Break and
// nothing else, and Ctrl-C is ours to handle from the watcher's start, even when the parent
// had it ignored.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include "console_control_win.h"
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
  EXPECT_EQ(watchInterrupt([] {}).message(), "");
  EXPECT_FALSE(ctrlCIgnored()) << "Ctrl-C still ignored after watchInterrupt";
}

// Each control event as the system hands it to the handler: the interrupt sets the event and is
// taken; closing the console, logging off and shutting down are left to their default end.
TEST(InterruptWin, ConsoleControlHandler) {
  // Kept open for the rest of the tests: the handler may still be called with it.
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(catchConsoleInterrupt(ev).message(), "");
  static const struct {
    const char* name;
    DWORD event;
    bool taken;
  } cases[] = {
      {"Ctrl-C", CTRL_C_EVENT, true},
      {"Ctrl-Break", CTRL_BREAK_EVENT, true},
      {"console closed", CTRL_CLOSE_EVENT, false},
      {"logoff", CTRL_LOGOFF_EVENT, false},
      {"shutdown", CTRL_SHUTDOWN_EVENT, false},
  };
  for (const auto& c : cases) {
    ResetEvent(ev);
    EXPECT_EQ(onConsoleControl(c.event) != FALSE, c.taken) << c.name;
    EXPECT_EQ(WaitForSingleObject(ev, 0) == WAIT_OBJECT_0, c.taken) << c.name;
  }
}

}  // namespace
