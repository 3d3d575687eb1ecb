// The console control handler of console_control_win.h.
#include "console_control_win.h"

#include <atomic>

#include "windows_error.h"

namespace {

// The handler runs on a thread the system starts for each event: it finds the event here.
std::atomic<HANDLE> interruptEvent{nullptr};

}  // namespace

BOOL WINAPI onConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  HANDLE h = interruptEvent.load();
  if (!h) return FALSE;
  SetEvent(h);
  return TRUE;
}

Error catchConsoleInterrupt(HANDLE event) {
  interruptEvent = event;
  if (!SetConsoleCtrlHandler(nullptr, FALSE))
    return Error(windowsError("SetConsoleCtrlHandler", GetLastError()));
  if (!SetConsoleCtrlHandler(onConsoleControl, TRUE))
    return Error(windowsError("SetConsoleCtrlHandler", GetLastError()));
  return Error();
}
